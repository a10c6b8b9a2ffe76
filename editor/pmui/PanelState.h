#pragma once
// The record everything the editor draws comes from, built from scratch every frame out of the
// plug-in's parameters, the shared machine's snapshot and the editor's own view state, drawn and
// thrown away. Also the control enumeration the hit map names, and the reset values of knobs.

#include <cstdint>
#include <string>
#include <vector>

#include "pmui/NameEdit.h"

namespace pmui {

// The advanced section's knobs, also their hit index.
enum class AdvKnob : std::int32_t { Bias = 0, Knee = 1, Tilt = 2, Hpf = 3, Bump = 4, Narrow = 5 };
inline constexpr int kAdvKnobCount = 6;

// One live instance as the load display shows it.
struct ParkLane {
    std::string name;           // custom name, else track name, else "Pelmor <slot + 1>"
    bool nameFromHost = false;  // the name is the lane's track name
    float share = 0.0f;         // the lane's part of the machine's load
    float sagDb = 0.0f;         // 0 when anchored, else the panel's railDb
    bool anchored = false;
    bool isSelf = false;  // this instance's own slot
};

inline constexpr int kHistoryLength = 1024;
inline constexpr int kShapePoints = 65;
inline constexpr int kHarmonicCount = 7;
inline constexpr int kResponsePoints = 96;

struct PanelState {
    // Everything a hit can name. The hit index each control uses is noted.
    enum class Ctrl : std::int32_t {
        None = 0,
        Sag = 1,
        Drift = 2,
        MachineDrive = 3,
        Character = 4,  // character 0..5, or -2 for the custom segment
        Advanced = 5,
        Quality = 6,   // 0..2
        AdvKnob = 7,   // an AdvKnob value
        ParkChip = 8,  // position in `lanes`
        Save = 9,
        BackToTrack = 10,
        Drive = 11,
        Mix = 12,
        Out = 13,
        Anchor = 14,
        TrackName = 15,  // 1 = the name field
        Rail = 16,
        Load = 17,
        Preset = 18,   // 0 previous, 1 name (opens and closes the menu), 2 next
        Compare = 19,  // 0 = A, 1 = B
        Undo = 20,
        Redo = 21,
        Bypass = 22,  // 0 = this track (upper half), 1 = all (lower half)
        Match = 23,   // same
        Delta = 24,   // same
        Resize = 25,
        MenuBackdrop = 26,  // outside the preset menu's own areas while it is open
        MenuRow = 27,       // preset index
        MenuRename = 28,    // preset index
        MenuDelete = 29,    // preset index
        MenuField = 30,     // preset index being renamed, -1 for the new-preset field
    };

    struct PresetEntry {
        std::string name;
        bool factory = false;
        bool unsaved = false;  // saved or renamed here, not in the preset file yet
    };

    // The preset menu, held by the editor and copied in every frame.
    struct PresetMenu {
        bool open = false;
        std::int32_t hoverRow = -1;
        std::int32_t hoverAction = -1;  // 2 x row for rename, 2 x row + 1 for delete
        std::int32_t confirmDeleteRow = -1;
        std::int32_t renameRow = -1;
        bool saveAs = false;
        NameEdit field;
    };

    std::string trackName = "Pelmor";
    std::string hostName;
    bool nameIsCustom = false;
    bool nameEditing = false;
    std::string nameText;
    std::int32_t nameCaret = 0;
    std::int32_t nameAnchor = 0;
    bool nameCaretOn = true;

    std::int32_t character = 3;
    float sag = 0.55f;
    float drift = 0.06f;
    float machineDrive = 1.0f;
    float hpf = 16.0f;
    std::int32_t quality = 1;
    float bias = 0.05f;
    float knee = 4.5f;
    float tilt = 0.0f;
    float bump = 0.0f;
    float narrow = 3.0f;
    bool advancedOpen = false;
    bool isCustom = false;
    bool hasSavedCustom = false;
    float shapeCurve[kShapePoints] = {};
    float harmonics[kHarmonicCount] = {};
    float responseA[kResponsePoints] = {};
    float responseB[kResponsePoints] = {};
    float calibrationTrim = 0.2f;
    std::string characterDesc = "transformer tape stage";
    std::string characterNote = "tape: odd, band narrowing and drift \xE2\x80\x94 the default";

    float drive = 1.0f;
    float mix = 1.0f;
    float out = 0.0f;
    bool anchor = false;
    bool bypass = false;
    bool match = true;
    bool delta = false;
    bool allBypass = false;
    bool allDelta = false;
    bool allMatch = false;

    float railDb = 0.0f;
    float totalLoad = 0.0f;
    float viewedShare = 0.0f;
    float sagDb = 0.0f;
    std::int32_t historyCount = 0;
    float railHistory[kHistoryLength] = {};
    float loadHistory[kHistoryLength] = {};
    float laneHistory[kHistoryLength] = {};
    std::int32_t highlightLane = -1;
    std::vector<ParkLane> lanes;

    float inLevelDb = -60.0f;
    float outLevelDb = -60.0f;
    std::string presetName = "Init";
    bool presetModified = false;
    bool presetValid = true;
    // Why the current preset is not in the preset file yet ("disk full"); empty once it is.
    const char* presetUnsaved = "";
    // The preset menu's line on edits not in the preset file yet and why; empty when none.
    const char* presetSaveNote = "";
    std::int32_t abSlot = 0;
    bool canUndo = false;
    bool canRedo = false;
    std::int32_t instanceCount = 1;
    bool machineFull = false;  // this track waits for a place on a full machine
    // The machine is shared under this user's own segment name: another user's object holds
    // the usual one, so instances of other users are not on it.
    bool personalSegment = false;
    PresetMenu presetMenu;
    std::vector<PresetEntry> presets;
    float uiScale = 1.0f;
    std::string hintTitle = "Pelmor";
    std::string hintText = "One machine, every channel. Hover a control to see what it does.";
    Ctrl hoverCtrl = Ctrl::None;
    std::int32_t hoverLane = -1;
    std::int32_t editLane = -1;
};

using Ctrl = PanelState::Ctrl;

// The editor's remembered custom machine: restored by the custom character segment.
struct SavedCustom {
    std::int32_t character = 3;
    float bias = 0.0f;
    float knee = 0.0f;
    float tilt = 0.0f;
    float bump = 0.0f;
    float narrow = 0.0f;
};

// The parameter behind a control, -1 when it has none.
int paramForCtrl(Ctrl ctrl, int index);
// The reset value of a main knob; false for every other control. A character outside 0..5 is
// looked up as character 3.
bool defaultFor(Ctrl ctrl, int character, float& value);
// The character's default of an advanced knob; 0 for a knob outside 0..5.
float defaultForAdv(AdvKnob knob, int character);
// True when bias, knee, tilt, bump or narrow differ from the character's defaults by more than
// 0.0001 (HPF does not take part).
bool isCustomMachine(int character, double bias, double knee, double tilt, double bump, double narrow);

// Parameter ranges as the editor applies them before handing a value to the plug-in.
struct ParamRange {
    double min = 0.0;
    double max = 1.0;
    bool stepped = false;  // enumerations and switches: whole steps
};
inline constexpr int kParamCount = 18;
const ParamRange& paramRange(int param);
// The value rounded (stepped) and clamped; NaN gives nothing to apply (false).
bool constrainParam(int param, double value, double& plain, double& normalized);

}  // namespace pmui
