#pragma once
// What the editor may call on, and read from, the plug-in instance it shows: the one header
// the editor includes from the plug-in. It names no host-format type, so the editor builds
// and is tested without a host (tests implement it with a fake).
//
// Every member is called on the editor's render thread and never waits: reads are atomics,
// sequence-locked copies or buffers the idle pass publishes; operations that need a lock, the
// registry mutex or a file (presets, undo, A/B, renames) are queued for the idle thread, and
// the editor sees their result in what the idle pass publishes next. A queued operation that
// does not fit the queue is dropped and reported as false.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "PelmorSHM.h"
#include "Registry.h"

namespace pelmor {

// The track's names as the idle pass last published them (NUL-terminated UTF-8).
struct EditorTrackNames {
    char shown[64] = "Pelmor";  // the custom name when set, else the host's name when not empty, else `fallback`
    char host[64] = {};         // the host's track name, empty when the host gave none
    char custom[64] = {};       // the user's own name for the track, in force while `hasCustom`
    char fallback[64] = "Pelmor";
    bool hasCustom = false;
};

// Why edits made in this instance are not in the user preset file yet.
enum class PresetSaveProblem : std::uint8_t {
    None,          // the file holds every edit
    Waiting,       // another process is writing the file; tried again at the next passes
    Locked,        // another process has held the file's lock too long
    LockUnusable,  // the lock file beside it cannot be used (a directory, a FIFO, a link ...)
    ReadOnly,      // the folder cannot be written
    DiskFull,      // no room on the disk
    FileUnusable,  // the file cannot be read, is not a regular file or is too large
    WriteFailed,   // any other error writing it
};

// The preset library as the idle pass last published it.
struct EditorPresetEntry {
    std::string name;
    bool factory = false;
    bool unsaved = false;  // saved or renamed here, not in the file yet
};
struct EditorPresetSummary {
    std::uint64_t generation = 0;  // moves whenever anything below changed
    std::int32_t current = -1;     // index into `presets`, -1 when the machine matches no preset
    std::int32_t factoryCount = 0;
    bool modified = false;
    PresetSaveProblem saveProblem = PresetSaveProblem::None;  // why edits are not saved yet
    std::vector<EditorPresetEntry> presets;                   // library order
};

// Machine-wide status the panel shows besides the snapshot.
struct EditorMachineStatus {
    bool connected = false;          // joined and holding a slot
    bool canUndo = false;            // connected and the history cursor is not at the oldest entry
    bool canRedo = false;            // connected and an entry lies after the cursor
    std::int32_t abSlot = 0;         // the A/B slot the track was last arranged for (0 A, 1 B)
    std::int32_t instanceCount = 1;  // live slots while mapped; else 1 connected, 0 not
    // Not connected because every place of the machine was taken at the latest try; the track
    // joins when one frees (instanceCount is then the machine's 64).
    bool machineFull = false;
};

class EditorLink {
public:
    virtual ~EditorLink() = default;

    // ---- Parameters (indices 0..17) -----------------------------------------------------------
    virtual double paramValue(int index) const = 0;
    // Sets the parameter from a normalized value and tells the host (VST3: through the host's
    // UI thread; CLAP: as an output event), then runs the plug-in's change handling.
    virtual void SendParameterValueFromUI(int index, double normalized) = 0;
    // One host automation gesture around a drag or a toggle.
    virtual void BeginInformHostOfParamChange(int index) = 0;
    virtual void EndInformHostOfParamChange(int index) = 0;
    // The next parameter push fades the curve shape over 40 ms instead of switching it.
    virtual void beginShapeCrossfade() = 0;

    // ---- Editor size ----------------------------------------------------------------------------
    virtual bool hostTakesUIThreadResize() const = 0;
    // Clamped to 672..3072 x 420..1920; false when that is the stored size already.
    virtual bool requestEditorResize(int width, int height) = 0;

    // ---- Reads ---------------------------------------------------------------------------------
    // The shared machine as the render thread may read it (lock-free; pre-filled by the caller).
    virtual void uiSnapshot(PelmorSHM::UiSnapshot& out) const = 0;
    virtual EditorMachineStatus machineStatus() const = 0;
    virtual EditorTrackNames trackNames() const = 0;
    // Valid until the next call; one reader (the render thread).
    virtual const EditorPresetSummary& presetSummary() = 0;
    virtual float inMeterDb() const = 0;
    virtual float outMeterDb() const = 0;
    virtual float calibrationTrim() const = 0;
    virtual double sampleRate() const = 0;

    // ---- Lock-free writes -------------------------------------------------------------------------
    // The machine-wide switch word in force (kSwitchBypass, kSwitchDelta, kSwitchMatch) and an
    // atomic flip of some of its bits: the registry's word while connected, else the instance's.
    virtual std::uint32_t machineSwitches() const = 0;
    virtual void flipMachineSwitches(std::uint32_t bits) = 0;
    // Hands another live track (slot) new track settings through its remote-edit box; false when
    // not connected or the slot is not another live track.
    virtual bool postTrackIntent(int slot, const TrackState& state) = 0;

    // ---- Operations queued for the idle thread ------------------------------------------------------
    virtual bool recallPreset(int index) = 0;
    virtual bool savePreset(const char* name) = 0;
    virtual bool renamePreset(int index, const char* name) = 0;
    virtual bool deletePreset(int index) = 0;
    virtual bool undoStep(int direction) = 0;  // < 0 undo, >= 0 redo
    virtual bool toggleAB() = 0;
    // A new custom track name (custom true) or back to the host's name (custom false).
    virtual bool requestRename(const char* name, bool custom) = 0;
};

}  // namespace pelmor
