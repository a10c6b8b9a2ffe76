#include "PresetDesk.h"

#include <cstring>
#include <utility>
#include <vector>

PresetDesk::PresetDesk(pelmor::PelmorSHM& shm, PresetMachine& machine) : shm_(shm), machine_(machine) {}

std::string PresetDesk::userPresetPath() const { return pelmor::userPresetPathFromEnvironment(); }

bool PresetDesk::loadUserPresets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return loadLocked();
}

bool PresetDesk::saveUserPresets() {
    std::lock_guard<std::mutex> lock(mutex_);
    const LinkedPreset before = linkedPreset();
    const EditResult result = commitLocked(nullptr);
    if (result.fromFile) relink(before);
    return result.fromFile;
}

bool PresetDesk::loadLocked() {
    ++changes_;
    const std::string path = userPresetPath();
    if (!store_ || store_->path() != path) store_ = pelmor::PresetStore::forPath(path);
    const bool read = library_.loadUserPresets(path);
    for (const pelmor::PresetEdit& edit : pending_) library_.apply(edit);
    return read;
}

PresetDesk::EditResult PresetDesk::commitLocked(const pelmor::PresetEdit* edit, std::chrono::milliseconds lockWait) {
    if (edit != nullptr) pending_.push_back(*edit);
    const std::string path = userPresetPath();
    if (!store_ || store_->path() != path) store_ = pelmor::PresetStore::forPath(path);
    EditResult result;
    bool written = false;
    const int index = library_.commitEdits(path, pending_, written, lockWait);
    if (written) {
        pending_.clear();
        result.index = index;
        result.fromFile = true;
    } else if (edit != nullptr) {
        // The list still changes here; the edit waits in pending_ for the next save.
        result.index = library_.apply(*edit);
    }
    return result;
}

PresetDesk::LinkedPreset PresetDesk::linkedPreset() const {
    LinkedPreset before;
    if (const pelmor::Preset* p = library_.currentPreset()) {
        before.linked = true;
        before.user = library_.isUserIndex(library_.current);
        before.index = library_.current;
        before.preset = *p;
    }
    return before;
}

void PresetDesk::relink(const LinkedPreset& before) {
    ++changes_;
    if (!before.linked) {
        library_.current = -1;
    } else if (!before.user) {
        library_.current = before.index;  // factory presets never move
    } else {
        library_.current = library_.findUser(before.preset.name, before.preset.machine);
    }
    library_.recomputeModified(machine_.machineFromParams());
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
    const pelmor::Preset& preset = std::as_const(library_).items[static_cast<size_t>(index)];
    ++changes_;
    library_.current = index;
    library_.modified = false;
    machine_.recallMachine(preset.machine);
    publishLink(preset.name);
}

int PresetDesk::savePreset(const char* name) {
    if (name == nullptr || *name == '\0') return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pelmor::isStorablePresetName(name)) return -1;
    pelmor::PresetEdit edit;
    edit.kind = pelmor::PresetEdit::Kind::Save;
    edit.name = name;
    edit.machine = machine_.machineFromParams();
    const EditResult result = commitLocked(&edit);
    if (result.index < 0) return -1;
    ++changes_;
    library_.current = result.index;
    library_.modified = false;
    announcePresetFileChange();
    publishLink(library_.currentName());
    return result.index;
}

void PresetDesk::renamePreset(int index, const char* name) {
    if (name == nullptr || *name == '\0') return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!library_.isUserIndex(index) || !pelmor::isStorablePresetName(name)) return;
    const pelmor::Preset& preset = std::as_const(library_).items[static_cast<size_t>(index)];
    pelmor::PresetEdit edit;
    edit.kind = pelmor::PresetEdit::Kind::Rename;
    edit.name = preset.name;
    edit.machine = preset.machine;
    edit.newName = name;
    const LinkedPreset before = linkedPreset();
    const bool wasCurrent = index == library_.current;
    const EditResult result = commitLocked(&edit);
    ++changes_;
    if (result.fromFile) {
        // The rename went into the file's presets; the linked one is found there again.
        if (wasCurrent && result.index >= 0) {
            library_.current = result.index;
        } else {
            relink(before);
        }
    }
    // A preset another instance removed meanwhile is not renamed: the list now shows the file
    // as it is, and nothing changed in it.
    if (result.index < 0) return;
    announcePresetFileChange();
    if (wasCurrent) publishLink(library_.currentName());
}

void PresetDesk::deletePreset(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!library_.isUserIndex(index)) return;
    const pelmor::Preset& preset = std::as_const(library_).items[static_cast<size_t>(index)];
    pelmor::PresetEdit edit;
    edit.kind = pelmor::PresetEdit::Kind::Remove;
    edit.name = preset.name;
    edit.machine = preset.machine;
    const LinkedPreset before = linkedPreset();
    const bool wasCurrent = index == library_.current;
    const EditResult result = commitLocked(&edit);
    ++changes_;
    if (result.fromFile) {
        if (wasCurrent) {
            library_.current = -1;
            library_.modified = true;
        } else {
            relink(before);
        }
    }
    if (result.index >= 0) announcePresetFileChange();
    publishLink(library_.currentName());
}

// ---- Idle steps -------------------------------------------------------------------------------

void PresetDesk::resolveRestoredPreset() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (restoredName_.empty()) return;
    linkByName(restoredName_);
    restoredName_.clear();
}

void PresetDesk::retryPendingLocked() {
    if (pending_.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastRetry_ < std::chrono::seconds(1)) return;
    lastRetry_ = now;
    const LinkedPreset before = linkedPreset();
    if (!commitLocked(nullptr, std::chrono::milliseconds(0)).fromFile) return;
    relink(before);
    announcePresetFileChange();
}

void PresetDesk::syncPresets() {
    std::lock_guard<std::mutex> lock(mutex_);
    retryPendingLocked();
    if (!shm_.holdsSlot()) return;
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

std::size_t PresetDesk::pendingEdits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_.size();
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
