#include "PresetDesk.h"

#include <cstring>
#include <vector>

PresetDesk::PresetDesk(pelmor::PelmorSHM& shm, PresetMachine& machine) : shm_(shm), machine_(machine) {}

std::string PresetDesk::userPresetPath() const { return pelmor::userPresetPathFromEnvironment(); }

bool PresetDesk::loadUserPresets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return loadLocked();
}

bool PresetDesk::saveUserPresets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return saveLocked();
}

bool PresetDesk::loadLocked() {
    ++changes_;
    return library_.loadUserPresets(userPresetPath());
}

bool PresetDesk::saveLocked() const {
    // Rewriting from a list that never got the file's presets would replace them.
    if (library_.fileUnreadable) return false;
    return library_.saveUserPresets(userPresetPath());
}

void PresetDesk::linkByName(const std::string& name) {
    ++changes_;
    library_.linkByName(name, machine_.machineFromParams());
}

void PresetDesk::publishLink(const std::string& name) {
    if (shm_.holdsSlot()) lastLinkGen_ = shm_.publishPresetLink(name.c_str());
}

void PresetDesk::announcePresetFileChange() { lastPresetsGen_ = shm_.holdsSlot() ? shm_.bumpPresetsGen() : 0; }

// ---- Operations -------------------------------------------------------------------------------

void PresetDesk::recallPreset(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (index < 0 || index >= library_.count()) return;
    const pelmor::Preset& preset = library_.items[static_cast<size_t>(index)];
    ++changes_;
    library_.current = index;
    library_.modified = false;
    machine_.recallMachine(preset.machine);
    publishLink(preset.name);
}

int PresetDesk::savePreset(const char* name) {
    if (name == nullptr || *name == '\0') return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    ++changes_;
    if (library_.fileUnreadable) {
        // The list lacks the user's presets: read them again before adding to them. Presets
        // saved here while the file could not be read join the file's list (by name).
        const std::string linked = library_.currentName();
        const std::vector<pelmor::Preset> unsaved(library_.items.begin() + library_.factoryCount, library_.items.end());
        if (loadLocked()) {
            for (const pelmor::Preset& p : unsaved) {
                bool inFile = false;
                for (int i = static_cast<int>(library_.factoryCount); i < library_.count() && !inFile; ++i)
                    inFile = library_.items[static_cast<size_t>(i)].name == p.name;
                if (!inFile) library_.items.push_back(p);
            }
        } else {
            // Still unreadable: keep what this instance has.
            library_.items.insert(library_.items.end(), unsaved.begin(), unsaved.end());
        }
        linkByName(linked);
    }
    const int index = library_.save(name, machine_.machineFromParams());
    if (index < 0) return -1;
    saveLocked();
    announcePresetFileChange();
    publishLink(library_.currentName());
    return index;
}

void PresetDesk::renamePreset(int index, const char* name) {
    if (name == nullptr || *name == '\0') return;
    std::lock_guard<std::mutex> lock(mutex_);
    const bool wasCurrent = index == library_.current;
    if (!library_.rename(index, name)) return;
    ++changes_;
    saveLocked();
    announcePresetFileChange();
    if (wasCurrent) publishLink(library_.currentName());
}

void PresetDesk::deletePreset(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!library_.remove(index)) return;
    ++changes_;
    saveLocked();
    announcePresetFileChange();
    publishLink(library_.currentName());
}

// ---- Idle steps -------------------------------------------------------------------------------

void PresetDesk::resolveRestoredPreset() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (restoredName_.empty()) return;
    linkByName(restoredName_);
    restoredName_.clear();
}

void PresetDesk::syncPresets() {
    if (!shm_.holdsSlot()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t gen = shm_.presetsGen();
    if (gen == lastPresetsGen_) return;
    lastPresetsGen_ = gen;
    const std::string linked = library_.currentName();
    loadLocked();
    linkByName(linked);
}

void PresetDesk::syncPresetLink() {
    if (!shm_.holdsSlot()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // The counter before the box: the box holds at least that link.
    const uint64_t gen = shm_.linkGen();
    pelmor::PresetLink link;
    if (gen != 0 && shm_.readPresetLink(link)) {
        if (gen != lastLinkGen_) {
            lastLinkGen_ = gen;
            linkByName(std::string(link.name, strnlen(link.name, sizeof link.name)));
        }
    } else if (gen == 0 && lastLinkGen_ == 0) {
        // No link yet: the first instance to get here brings its own (a restored one, say).
        // A link that exists but did not load this time is read again at the next pass.
        publishLink(library_.currentName());
    }
}

void PresetDesk::recomputeModified(const pelmor::MachineState& machine) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool was = library_.modified;
    if (library_.recomputeModified(machine) != was) ++changes_;
}

// ---- Instance state and the editor's summary ---------------------------------------------------

std::string PresetDesk::linkedNameForState() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Restored but not linked yet (no idle pass since): kept for the next restore.
    if (!restoredName_.empty()) return restoredName_;
    if (library_.current >= 0 && !library_.modified) return library_.currentName();  // empty past the end
    return {};
}

void PresetDesk::restoreLinkedName(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    restoredName_ = name;
}

std::uint64_t PresetDesk::lastPresetsGen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastPresetsGen_;
}

std::uint64_t PresetDesk::lastLinkGen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastLinkGen_;
}

std::uint64_t PresetDesk::changeCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
}

void PresetDesk::summary(pelmor::EditorPresetSummary& out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    out.generation = changes_;
    out.current = library_.current >= 0 && library_.current < library_.count() ? library_.current : -1;
    out.factoryCount = static_cast<std::int32_t>(library_.factoryCount);
    out.modified = library_.modified;
    out.presets.resize(library_.items.size());
    for (size_t i = 0; i < library_.items.size(); ++i) {
        out.presets[i].name = library_.items[i].name;
        out.presets[i].factory = i < library_.factoryCount;
    }
}
