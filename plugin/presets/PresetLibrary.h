#pragma once
// The preset library: six factory presets followed by the user's presets, the user preset
// file (one preset per text line) and the comparison that tells whether the machine still
// equals the linked preset.
//
// Nothing in here locks: the owner (the plug-in's presets mutex) serialises every call.
// The functions that touch the file report success as a bool and say why a write failed
// (writeFailure); the store reports failures on stderr, once each.

#include "PresetList.h"
#include "Registry.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor {

// A named machine.
struct Preset {
    std::string name;      // any length, compared byte for byte
    MachineState machine;  // always inside the parameter ranges
};

// Number of factory presets at the front of every library.
inline constexpr std::uint32_t kFactoryPresetCount = 6;

// The factory presets, in library order. Bias, Knee, Tilt, Bump and Narrow are the
// character's own (kCharacters), Quality x4 and Machine Drive 1.
struct FactoryPreset {
    const char* name;
    std::int32_t character;
    float sag;
    float drift;
    float hpfHz;
};
inline constexpr FactoryPreset kFactoryPresets[kFactoryPresetCount] = {
    {"Init", 3, 0.55f, 0.06f, 16.0f},      {"Mix Glue", 3, 0.42f, 0.03f, 35.0f},
    {"Console Bus", 0, 0.6f, 0.0f, 30.0f}, {"Valve Warmth", 1, 0.35f, 0.0f, 16.0f},
    {"Tape Room", 3, 0.72f, 0.14f, 45.0f}, {"Collapse", 4, 0.92f, 0.0f, 60.0f},
};

// The largest user preset file read (about 40,000 presets). A larger file is reported on
// stderr and left alone: neither read nor replaced.
inline constexpr std::size_t kMaxPresetFileBytes = std::size_t{4} << 20;

// What the last look at the user preset file found.
enum class PresetFileState {
    Missing,          // no file (or no directory on the way): no user presets, free to create
    Read,             // read whole
    Unreadable,       // no permission, an I/O error
    NotARegularFile,  // a directory, a FIFO, a device (possibly behind a symbolic link)
    TooLarge,         // larger than kMaxPresetFileBytes
};

// Whether a file in `state` may be replaced by a writer: only one that was read or is absent.
constexpr bool isReplaceable(PresetFileState state) noexcept {
    return state == PresetFileState::Missing || state == PresetFileState::Read;
}

// Why a write of the user preset file left it as it was.
enum class PresetWriteFailure {
    None,               // written (or nothing to write)
    LockBusy,           // another writer holds the lock: try again later
    LockHeld,           // another writer has held the lock for PresetStore::kLockWait or longer
    LockUnusable,       // the lock file is a directory, a FIFO, a link or cannot be opened
    FolderNotWritable,  // the folder cannot be made or written (read-only, no permission)
    DiskFull,           // no space or quota left, or the file size limit reached
    FileUnusable,       // the preset file cannot be read, is not a regular file or is too large
    WriteFailed,        // any other error of the write, the sync or the rename
};

// Differences below this (f32) count as equal when comparing a machine with a preset.
inline constexpr float kPresetTolerance = 1e-4f;

// A name the file can hold: not empty, no line feed, no NUL, and no carriage return at the
// end (a reader takes one there for the rest of a CRLF line end). Any other bytes (tabs,
// carriage returns inside, invalid UTF-8) are kept as they are.
bool isStorablePresetName(std::string_view name) noexcept;

// True unless Character and Quality are equal and each of the nine float fields differs
// from the preset's by less than kPresetTolerance. A NaN anywhere in `params` differs.
bool differsFrom(const MachineState& params, const Preset& preset) noexcept;

// One line of the user preset file, line feed included:
// "%d %d %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f\t%s\n" (character, quality, sag,
// drift, bias, knee, tilt, HPF, bump, narrow, machine drive, name), formatted the same in
// every locale and of any length (a name is never cut).
std::string formatPresetLine(const Preset& preset);

// Parses one line (without its line feed). The eleven numbers are scanned from the part
// before the first tab as "%d %d %f %f %f %f %f %f %f %f %f" would in the C locale (integers
// out of the 32-bit range saturate, floats out of range are infinite); the name is
// everything after that tab up to the line end, where carriage returns (of a file saved with
// CRLF line ends) are dropped; the rest is unchanged. Returns false, leaving
// `out` unspecified, when there is no tab, fewer than eleven numbers convert, a number is
// not finite, or the name is not storable. Finite values outside a parameter's range are
// clamped to it.
bool parsePresetLine(std::string_view line, Preset& out);

using PresetList = CowList<Preset>;

// One change of the user presets, applied to whatever the file holds when it is written, so
// that instances saving at the same time each keep the others' presets.
struct PresetEdit {
    enum class Kind { Save, Rename, Remove };
    Kind kind = Kind::Save;
    // Save: the name stored under. Rename, Remove: the preset's name when the edit was made.
    std::string name;
    // Save: the machine stored. Rename, Remove: the preset's machine, which picks the right
    // one among user presets of the same name.
    MachineState machine;
    std::string newName;  // Rename only
};

class PresetLibrary {
public:
    PresetList items;                                  // factory presets first, then user presets
    std::uint32_t factoryCount = kFactoryPresetCount;  // user presets start at this index
    std::int32_t current = -1;                         // linked preset, -1 for none
    bool modified = true;                              // machine differs from the linked preset (or none)
    // The file exists but the last loadUserPresets could not read it (no permission, an I/O
    // error, a directory in its place). The list then holds only the factory presets, so the
    // owner must not rewrite the file from it until a load succeeds again.
    bool fileUnreadable = false;
    PresetFileState fileState = PresetFileState::Missing;        // found by the last load or commit
    PresetWriteFailure writeFailure = PresetWriteFailure::None;  // why the last commit wrote nothing

    PresetLibrary() { initFactory(); }

    // Clears the list, adds the six factory presets, no current preset, modified.
    void initFactory();

    // Appends a preset with the character's default Bias, Knee, Tilt, Bump and Narrow,
    // Quality 1 and Machine Drive 1.
    void add(const FactoryPreset& preset);

    int count() const noexcept { return static_cast<int>(items.size()); }
    bool isUserIndex(int index) const noexcept;
    // The linked preset, or null.
    const Preset* currentPreset() const noexcept;
    // Name of the linked preset, empty when none.
    std::string currentName() const;

    // Replaces the user presets by those parsed from the file text; malformed lines are
    // skipped one by one. A current index past the new end becomes -1. Returns the number
    // of user presets.
    int deserializeUser(const std::string& text);
    // The file text of the user presets, in list order.
    std::string serializeUser() const;

    // Stores `m` (brought into range) under `name` among the user presets: replaces the
    // machine of the first user preset with that exact name, else appends one. The stored
    // preset becomes current and unmodified. Returns its index, or -1 (nothing changed) for
    // a name that is not storable. Factory presets are never overwritten.
    int save(const std::string& name, const MachineState& m);

    // Renames a user preset. False (nothing changed) for a factory or invalid index or a
    // name that is not storable. Duplicate names are allowed; `current` is kept.
    bool rename(int index, const std::string& name);

    // Removes a user preset. Removing the current one leaves no current preset and sets
    // `modified`; removing one before it moves `current` down by one. False (nothing
    // changed) for a factory or invalid index.
    bool remove(int index);

    // Applies an edit to the user presets: Save as save(); Rename and Remove act on the user
    // preset of that name and machine, else on the first user preset of that name. Returns
    // the index of the saved or renamed preset, or the index the removed one had; -1 when
    // nothing changed (no such preset, a name that is not storable). `current` follows as in
    // save, rename and remove.
    int apply(const PresetEdit& edit);

    // Index of the user preset an edit of `name` and `machine` acts on, -1 for none.
    int findUser(const std::string& name, const MachineState& machine) const noexcept;

    // Links the first preset, in list order, whose name equals `name` byte for byte and sets
    // `modified` from the comparison with `params`; an empty or unknown name unlinks.
    void linkByName(const std::string& name, const MachineState& params);

    // Sets `modified` from the comparison of `params` with the current preset and returns it.
    bool recomputeModified(const MachineState& params) noexcept;

    // initFactory(), then reads the file at `path` and adds its user presets. A missing or
    // unreadable file leaves the factory presets alone (returns false); `fileUnreadable` tells
    // the two apart (a missing file, or a missing directory on the way, is not unreadable).
    // Only a regular file of at most kMaxPresetFileBytes is read, and the read never blocks
    // (a FIFO or a device at the path counts as unreadable). Libraries of one process that
    // load the same unchanged file share its presets (PresetStore).
    bool loadUserPresets(const std::string& path);

    // Writes `edits` into the file at `path` under the file's lock: the file is read again,
    // the edits are applied to its presets in order and the result replaces it atomically.
    // On success this library holds the result (current and modified kept by the caller) and
    // the return is the last edit's apply() result; `written` tells whether the file was
    // replaced. When the file cannot be read or written nothing changes here, the return is -1
    // with `written` false, and `writeFailure` says why.
    // `lockWait` bounds the wait for another writer's lock (PresetStore::kLockWait when negative;
    // zero tries once and never waits).
    int commitEdits(const std::string& path, const std::vector<PresetEdit>& edits, bool& written,
                    std::chrono::milliseconds lockWait = std::chrono::milliseconds(-1));

    // Writes the user presets to `path`, creating its directories first (mode 0755,
    // errors ignored). The file is replaced atomically: a temporary file in the same
    // directory is written, flushed to disk and renamed over it, so a crash or a full disk
    // leaves either the old or the new file whole. A symbolic link at `path` is written
    // through. Temporary files left by writers that died are removed. The write holds the
    // file's lock (PresetStore). A file that is not regular or too large to read is never
    // replaced. Returns false when the file could not be replaced (it is then unchanged).
    bool saveUserPresets(const std::string& path) const;
};

// The user preset directory: XDG_CONFIG_HOME when set and not empty, else HOME + "/.config"
// when HOME is set, else "."; followed by "/Orvotone/Pelmor". Null means unset. An empty
// XDG_CONFIG_HOME counts as unset, as the XDG rules have it (it would otherwise name
// "/Orvotone/Pelmor", which ordinary users cannot create).
std::string userPresetDirectory(const char* xdgConfigHome, const char* home);
// The user preset file: the directory followed by "/presets.txt".
std::string userPresetPath(const char* xdgConfigHome, const char* home);
// userPresetPath from this process's environment.
std::string userPresetPathFromEnvironment();

// Creates `dir` level by level: every prefix ending in '/' or '\', then the whole path,
// each with mode 0755, ignoring every error.
void createPresetDirectories(const std::string& dir);

}  // namespace pelmor
