#pragma once
// An instance's presets: the library (factory and user presets), the user preset file shared
// by every instance, and the preset link, the name of the preset the shared machine stands
// on. Operations and idle steps run under the instance's idle mutex (or, in tests, with no
// idle pass running); mutex_ guards the library, the restored name and the counters, and is
// taken before any registry call made under it.
//
// Nothing here waits for another writer's lock on the preset file: the idle pass (and the host
// calls that wait for it) must go on while another process holds it. An edit the file did not
// take stays in the list, marked unsaved with the reason, and is tried again by later passes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "EditorLink.h"
#include "PelmorSHM.h"
#include "PresetLibrary.h"
#include "PresetStore.h"
#include "Registry.h"

// What the desk needs of the machine the instance shows.
class PresetMachine {
public:
    virtual pelmor::MachineState machineFromParams() const = 0;
    // Makes `m` the machine of this instance and of the shared machine (a recall).
    virtual void recallMachine(const pelmor::MachineState& m) = 0;

protected:
    ~PresetMachine() = default;
};

class PresetDesk {
public:
    PresetDesk(pelmor::PelmorSHM& shm, PresetMachine& machine);

    std::string userPresetPath() const;
    // Reads the user preset file again (the factory presets first). Edits that have not
    // reached the file yet stay in the list.
    bool loadUserPresets();
    // Writes the edits that have not reached the file yet into it (merged with what it holds).
    // False while the file cannot be read or written: it is never replaced by a list that
    // lacks the user's presets. Waits for another writer's lock at most what is left of
    // PresetStore::kLockWait (nothing once tries have found it held that long): for the end of
    // an instance and for tools, never for the idle pass.
    bool saveUserPresets();
    // The instance is going away: edits the file does not hold get their last chance
    // (saveUserPresets); what is still not saved is said on stderr.
    void savePendingBeforeClose();

    // ---- Operations (the idle mutex held) ----
    void recallPreset(int index);
    // The index the preset was stored at, -1 when the name is empty or not storable.
    int savePreset(const char* name);
    void renamePreset(int index, const char* name);
    void deletePreset(int index);

    // ---- Idle steps ----
    // Links the preset name a state restore brought, once the machine has been adopted.
    void resolveRestoredPreset();
    // Another instance rewrote the user preset file: read it again, keep the link by name.
    void syncPresets();
    // Adopts the machine's preset link, or brings the first one.
    void syncPresetLink();
    void recomputeModified(const pelmor::MachineState& machine);

    // ---- Instance state ----
    // The preset the state chunk stores: the linked one while unmodified, or a restored name
    // not linked yet; empty for none.
    std::string linkedNameForState() const;
    // A linked preset name from a state chunk, linked by the next idle pass.
    void restoreLinkedName(const std::string& name);

    // Edits made here that the file does not hold yet (it could not be read or written).
    std::size_t pendingEdits() const;
    // Why they are not in the file: None when there are none.
    pelmor::PresetSaveProblem saveProblem() const;

    // The registry counters this instance last acted on.
    std::uint64_t lastPresetsGen() const;
    std::uint64_t lastLinkGen() const;

    // Moves whenever anything the editor's summary shows may have changed.
    std::uint64_t changeCount() const;
    void summary(pelmor::EditorPresetSummary& out) const;

    // Calls fn(const pelmor::PresetLibrary&) under the desk's mutex and returns its result.
    template <class Fn>
    decltype(auto) withPresets(Fn&& fn) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::forward<Fn>(fn)(static_cast<const pelmor::PresetLibrary&>(library_));
    }
    // The same with write access: tests arrange libraries with it.
    template <class Fn>
    decltype(auto) editPresets(Fn&& fn) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++changes_;
        return std::forward<Fn>(fn)(library_);
    }

private:
    // The preset a list change must keep linked: found again by name and machine.
    struct LinkedPreset {
        bool linked = false;
        bool user = false;
        int index = -1;
        pelmor::Preset preset;
    };
    // How an edit came out: `index` as PresetLibrary::apply; `fromFile` when the list is now
    // the file's (the edit reached it), else the edit was made in this list alone.
    struct EditResult {
        int index = -1;
        bool fromFile = false;
    };

    bool loadLocked();
    // The store of the file the environment names now.
    pelmor::PresetStore& storeLocked();
    // Writes the pending edits and `edit` (when given) to the file, merged with its presets,
    // waiting at most `lockWait` for other writers (zero: one try, no wait).
    EditResult commitLocked(const pelmor::PresetEdit* edit,
                            std::chrono::milliseconds lockWait = std::chrono::milliseconds(0));
    // Idle step: brings edits that could not be written into the file, without waiting for
    // other writers: at every pass while another writer's lock is briefly held, else at most
    // once a second.
    void retryPendingLocked();
    pelmor::PresetSaveProblem saveProblemLocked() const;
    // Whether a pending save or rename gives a preset this name.
    bool isPendingName(const std::string& name) const;
    LinkedPreset linkedPreset() const;
    // Links `before` again after the list was replaced by the file's.
    void relink(const LinkedPreset& before);
    void linkByName(const std::string& name);
    // Stores `name` as the machine's preset link.
    void publishLink(const std::string& name);
    // After a change of the preset file: presetsGen advanced and recorded.
    void announcePresetFileChange();

    pelmor::PelmorSHM& shm_;
    PresetMachine& machine_;
    mutable std::mutex mutex_;
    pelmor::PresetLibrary library_;
    // Edits made here that the file does not hold yet (it could not be read or written); the
    // next save brings them in.
    std::vector<pelmor::PresetEdit> pending_;
    pelmor::PresetWriteFailure writeFailure_ = pelmor::PresetWriteFailure::None;  // why, the last try
    // Held so that the instances of this process share one read of an unchanged file.
    std::shared_ptr<pelmor::PresetStore> store_;
    std::chrono::steady_clock::time_point lastTry_{};  // of a write, for the retry interval
    std::string restoredName_;                         // linked preset name from a restored state, not yet linked
    std::uint64_t lastPresetsGen_ = 0;
    std::uint64_t lastLinkGen_ = 0;  // 0: this instance has never seen a link
    std::uint64_t changes_ = 0;
};
