/*
 * Keeps this instance's preset list in step with the user preset file that all instances share,
 * and with the shared machine's preset link. Every edit goes through commitLocked, which appends
 * it to pending_ and tries to write all pending edits into the file. If the write succeeds, the
 * list becomes the file's and pending_ empties. If not, the edit is applied to this list only, and
 * later idle passes try the write again. Shared-memory counters (presetsGen, linkGen) tell other
 * instances to reload or relink; lastPresetsGen_ and lastLinkGen_ record what this instance last
 * saw or published. Most public methods take mutex_, and the private helpers expect it held.
 */
#include "PresetDesk.h"

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// How long an edit the file did not take waits before the next try, unless another writer
// held the lock only for a moment.
constexpr std::chrono::seconds kRetryInterval{1};

// Turns the store's failure into the problem the editor shows. None and WriteFailed both become
// WriteFailed, so any pending edit shows some problem.
pelmor::PresetSaveProblem problemOf(pelmor::PresetWriteFailure failure) {
    using pelmor::PresetSaveProblem;
    using pelmor::PresetWriteFailure;
    switch (failure) {
        case PresetWriteFailure::LockBusy:
            // Waiting is the state in which retryPendingLocked tries again at every pass instead
            // of once a second.
            return PresetSaveProblem::Waiting;
        case PresetWriteFailure::LockHeld:
            return PresetSaveProblem::Locked;
        case PresetWriteFailure::LockUnusable:
            return PresetSaveProblem::LockUnusable;
        case PresetWriteFailure::FolderNotWritable:
            return PresetSaveProblem::ReadOnly;
        case PresetWriteFailure::DiskFull:
            return PresetSaveProblem::DiskFull;
        case PresetWriteFailure::FileUnusable:
            return PresetSaveProblem::FileUnusable;
        case PresetWriteFailure::None:
        case PresetWriteFailure::WriteFailed:
            break;
    }
    return PresetSaveProblem::WriteFailed;
}

}  // namespace

PresetDesk::PresetDesk(pelmor::PelmorSHM& shm, PresetMachine& machine) : shm_(shm), machine_(machine) {}

std::string PresetDesk::userPresetPath() const { return pelmor::userPresetPathFromEnvironment(); }

bool PresetDesk::loadUserPresets() {
    std::lock_guard<std::mutex> lock(mutex_);
    return loadLocked();
}

bool PresetDesk::saveUserPresets() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken before the commit, because a successful commit replaces the list and the linked preset
    // must be found again by name and machine.
    const LinkedPreset before = linkedPreset();
    // Other instances are told to reload only when there were edits to bring into the file.
    const bool wasPending = !pending_.empty();
    // Unlike the idle paths, this one waits what is left of the store's lock wait.
    const EditResult result = commitLocked(nullptr, storeLocked().remainingLockWait());
    // On failure the list and pending_ stay as they were, except that the failure reason may be
    // updated.
    if (!result.fromFile) return false;
    relink(before);
    if (wasPending) announcePresetFileChange();
    return true;
}

void PresetDesk::savePendingBeforeClose() {
    // pendingEdits takes mutex_ and releases it before saveUserPresets takes it again; std::mutex
    // is not recursive, so the lock below must come after both calls.
    if (pendingEdits() == 0) return;
    if (saveUserPresets()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(stderr, "Pelmor: %zu preset edit%s could not be saved to %s and %s lost\n", pending_.size(),
                 pending_.size() == 1 ? "" : "s", userPresetPath().c_str(), pending_.size() == 1 ? "is" : "are");
}

pelmor::PresetStore& PresetDesk::storeLocked() {
    const std::string path = userPresetPath();
    // Re-created when the environment now names another file, e.g. after the user preset path
    // variable changed.
    if (!store_ || store_->path() != path) store_ = pelmor::PresetStore::forPath(path);
    return *store_;
}

bool PresetDesk::loadLocked() {
    // Moves unconditionally, since the whole list is rebuilt.
    ++changes_;
    const std::string path = userPresetPath();
    if (!store_ || store_->path() != path) store_ = pelmor::PresetStore::forPath(path);
    const bool read = library_.loadUserPresets(path);
    // Pending edits are replayed over the file's presets so that unsaved edits stay visible. The
    // return value reports only whether the file was read.
    for (const pelmor::PresetEdit& edit : pending_) library_.apply(edit);
    return read;
}

PresetDesk::EditResult PresetDesk::commitLocked(const pelmor::PresetEdit* edit, std::chrono::milliseconds lockWait) {
    // Appended before the write so that it goes into the file after the older pending edits, in
    // order.
    if (edit != nullptr) pending_.push_back(*edit);
    const std::string path = storeLocked().path();
    EditResult result;
    bool written = false;
    const int index = library_.commitEdits(path, pending_, written, lockWait);
    // Set on every try, successful or not; retryPendingLocked measures its one-second interval
    // from here.
    lastTry_ = std::chrono::steady_clock::now();
    // On success the reason is None, whatever the library's writeFailure field still holds.
    const pelmor::PresetWriteFailure failure = written ? pelmor::PresetWriteFailure::None : library_.writeFailure;
    // The summary moves when the shown problem may change, or when written edits lose their
    // unsaved marks.
    if (failure != writeFailure_ || (written && !pending_.empty())) ++changes_;
    writeFailure_ = failure;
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
        // Copied by value, because the list it points into may be replaced.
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
        // A user preset's index can shift after a reload, so it is found again by name and
        // machine.
        library_.current = library_.findUser(before.preset.name, before.preset.machine);
    }
    // The relinked preset is compared with the machine as it stands now.
    library_.recomputeModified(machine_.machineFromParams());
}

void PresetDesk::linkByName(const std::string& name) {
    ++changes_;
    library_.linkByName(name, machine_.machineFromParams());
}

void PresetDesk::publishLink(const std::string& name) {
    // Records the generation it published, so syncPresetLink does not adopt this instance's own
    // link again.
    if (shm_.holdsSlot()) lastLinkGen_ = shm_.publishPresetLink(name.c_str());
}

// Without a slot, the recorded generation falls back to 0.
void PresetDesk::announcePresetFileChange() { lastPresetsGen_ = shm_.holdsSlot() ? shm_.bumpPresetsGen() : 0; }

// ---- Operations -------------------------------------------------------------------------------

void PresetDesk::recallPreset(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    // An out-of-range index is ignored without any change.
    if (index < 0 || index >= library_.count()) return;
    const pelmor::Preset& preset = std::as_const(library_).items[static_cast<size_t>(index)];
    ++changes_;
    library_.current = index;
    // The machine is about to equal the preset, so it is unmodified.
    library_.modified = false;
    machine_.recallMachine(preset.machine);
    publishLink(preset.name);
}

int PresetDesk::savePreset(const char* name) {
    // An empty name is rejected before the lock; storability is checked under it.
    if (name == nullptr || *name == '\0') return -1;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pelmor::isStorablePresetName(name)) return -1;
    pelmor::PresetEdit edit;
    edit.kind = pelmor::PresetEdit::Kind::Save;
    edit.name = name;
    edit.machine = machine_.machineFromParams();
    const EditResult result = commitLocked(&edit);
    // A failed write still gives the index from apply, so a save that only stays pending returns
    // that index too.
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
    // isUserIndex refuses factory presets and indexes outside the user range.
    if (!library_.isUserIndex(index) || !pelmor::isStorablePresetName(name)) return;
    const pelmor::Preset& preset = std::as_const(library_).items[static_cast<size_t>(index)];
    pelmor::PresetEdit edit;
    edit.kind = pelmor::PresetEdit::Kind::Rename;
    // The edit names the preset by its old name and machine, so the merge can find it in the file
    // even if indexes differ there.
    edit.name = preset.name;
    edit.machine = preset.machine;
    edit.newName = name;
    const LinkedPreset before = linkedPreset();
    // Decided before the commit, because the commit may replace the list.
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
        // The deleted preset was linked, so the machine stays as it is but is no longer linked and
        // counts as modified.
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
    // Cleared after one attempt, whether or not a preset of that name was found.
    restoredName_.clear();
}

void PresetDesk::retryPendingLocked() {
    if (pending_.empty()) return;
    // A lock held for a moment is another writer's turn: try again at once, until the store
    // gives up on it. Anything else is tried once a second.
    if (writeFailure_ != pelmor::PresetWriteFailure::LockBusy &&
        std::chrono::steady_clock::now() - lastTry_ < kRetryInterval) {
        return;
    }
    const LinkedPreset before = linkedPreset();
    // The linked, unmodified preset got its name from a pending save or rename, so other instances
    // could not find it in the file yet.
    const bool linkUnsaved = before.linked && !library_.modified && isPendingName(before.preset.name);
    if (!commitLocked(nullptr).fromFile) return;
    relink(before);
    announcePresetFileChange();
    // The others could not find the linked preset while it was not in the file: link them again.
    if (linkUnsaved && library_.current >= 0) publishLink(library_.currentName());
}

bool PresetDesk::isPendingName(const std::string& name) const {
    for (const pelmor::PresetEdit& edit : pending_) {
        // Remove edits are not looked at: a name saved and later removed in the same pending list
        // still counts.
        if (edit.kind == pelmor::PresetEdit::Kind::Save && edit.name == name) return true;
        if (edit.kind == pelmor::PresetEdit::Kind::Rename && edit.newName == name) return true;
    }
    return false;
}

pelmor::PresetSaveProblem PresetDesk::saveProblemLocked() const {
    return pending_.empty() ? pelmor::PresetSaveProblem::None : problemOf(writeFailure_);
}

void PresetDesk::syncPresets() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Runs first, so this instance's own write records its new presetsGen before the comparison
    // below.
    retryPendingLocked();
    if (!shm_.holdsSlot()) return;
    const uint64_t gen = shm_.presetsGen();
    if (gen == lastPresetsGen_) return;
    lastPresetsGen_ = gen;
    // Taken before loadLocked rebuilds the list.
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
    // A generation of 0 means no link has been published yet.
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
    // changes_ moves only when the modified flag actually flips.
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

pelmor::PresetSaveProblem PresetDesk::saveProblem() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return saveProblemLocked();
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
    // An index outside the list is shown as -1.
    out.current = library_.current >= 0 && library_.current < library_.count() ? library_.current : -1;
    out.factoryCount = static_cast<std::int32_t>(library_.factoryCount);
    out.modified = library_.modified;
    out.saveProblem = saveProblemLocked();
    out.presets.resize(library_.items.size());
    for (size_t i = 0; i < library_.items.size(); ++i) {
        out.presets[i].name = library_.items[i].name;
        out.presets[i].factory = i < library_.factoryCount;
        // Only user presets can be unsaved; the empty check skips the scan of pending_ when
        // nothing is pending.
        out.presets[i].unsaved = !out.presets[i].factory && !pending_.empty() && isPendingName(out.presets[i].name);
    }
}
