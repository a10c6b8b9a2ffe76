// The panel state built from a fake plug-in and snapshot, the histories, the parameter bridge
// and the remote edits of another instance's track.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "FakeEditorLink.h"
#include "MachineParams.h"
#include "PelmorEngine.h"
#include "pmui/PanelState.h"

namespace {

using pmui::AdvKnob;
using pmui::Ctrl;
using pmui::PanelState;
using pmui::test::EditorRig;

// Panel states are large (three histories); tests keep them off the stack.
std::unique_ptr<PanelState> frame(EditorRig& rig) {
    // Each call runs one whole editor frame on the rig, not just a read. Repeated calls therefore
    // advance the editor's own state, such as the histories sampled from the shared snapshot.
    auto s = std::make_unique<PanelState>();
    rig.ui.prepareFrame(*s);
    return s;
}

// A control plus an index maps to a parameter number, or -1 where no parameter stands behind the
// control. AdvKnob uses its index, so 0..5 map to 3..8, and 6 or -1 fall outside. Character,
// Bypass, Match and Delta ignore the index they are given.
TEST(PanelBridge, ParamForCtrl) {
    struct {
        Ctrl ctrl;
        int index;
        int want;
    } cases[] = {
        {Ctrl::Sag, -1, 1},       {Ctrl::Drift, -1, 2},    {Ctrl::MachineDrive, -1, 17}, {Ctrl::Character, 4, 0},
        {Ctrl::AdvKnob, 0, 3},    {Ctrl::AdvKnob, 5, 8},   {Ctrl::AdvKnob, 6, -1},       {Ctrl::AdvKnob, -1, -1},
        {Ctrl::Drive, -1, 10},    {Ctrl::Mix, -1, 11},     {Ctrl::Out, -1, 12},          {Ctrl::Anchor, -1, 13},
        {Ctrl::Bypass, 1, 14},    {Ctrl::Match, 0, 15},    {Ctrl::Delta, 0, 16},         {Ctrl::None, -1, -1},
        {Ctrl::Quality, 1, -1},   {Ctrl::Preset, 1, -1},   {Ctrl::Resize, -1, -1},       {Ctrl::MenuField, 2, -1},
        {Ctrl::TrackName, 1, -1}, {Ctrl::ParkChip, 0, -1},
    };
    // The message prints the control's integer value and the index so a failing row can be found
    // in the table.
    for (const auto& c : cases) {
        EXPECT_EQ(pmui::paramForCtrl(c.ctrl, c.index), c.want) << static_cast<int>(c.ctrl) << "/" << c.index;
    }
}

// defaultFor returns whether a control has a reset value at all and writes it through the
// reference. Drift's value depends on the character: bus gives 0, while reel and any character
// outside 0..5 give reel's 0.06.
TEST(PanelBridge, ResetValues) {
    struct {
        Ctrl ctrl;
        int character;
        bool has;
        float want;
    } cases[] = {
        {Ctrl::Sag, 3, true, 0.55f},     {Ctrl::Drift, 3, true, 0.06f},  // reel
        {Ctrl::Drift, 0, true, 0.0f},                                    // bus
        {Ctrl::Drift, 99, true, 0.06f},                                  // outside 0..5: reel
        {Ctrl::Drift, -1, true, 0.06f},  {Ctrl::MachineDrive, 3, true, 1.0f}, {Ctrl::Drive, 3, true, 1.0f},
        {Ctrl::Mix, 0, true, 1.0f},      {Ctrl::Out, 5, true, 0.0f},          {Ctrl::Character, 3, false, 0.0f},
        {Ctrl::AdvKnob, 3, false, 0.0f}, {Ctrl::Anchor, 3, false, 0.0f},
    };
    for (const auto& c : cases) {
        // Sentinel value. It is only checked on rows that report a default, so what defaultFor
        // leaves in v for the others is not asserted.
        float v = -123.0f;
        EXPECT_EQ(pmui::defaultFor(c.ctrl, c.character, v), c.has) << static_cast<int>(c.ctrl);
        if (c.has) {
            EXPECT_FLOAT_EQ(v, c.want) << static_cast<int>(c.ctrl) << " character " << c.character;
        }
    }
    // The range runs one past each end of 0..5, so the advanced defaults must come from whatever
    // row characterRow returns for those values too. HPF alone is a fixed 16 for every character.
    for (int character = -1; character <= 6; ++character) {
        const auto& d = pelmor::characterRow(character);
        EXPECT_FLOAT_EQ(pmui::defaultForAdv(AdvKnob::Hpf, character), 16.0f);
        EXPECT_FLOAT_EQ(pmui::defaultForAdv(AdvKnob::Bias, character), static_cast<float>(d.bias));
        EXPECT_FLOAT_EQ(pmui::defaultForAdv(AdvKnob::Knee, character), static_cast<float>(d.knee));
        EXPECT_FLOAT_EQ(pmui::defaultForAdv(AdvKnob::Tilt, character), static_cast<float>(d.tiltDb));
        EXPECT_FLOAT_EQ(pmui::defaultForAdv(AdvKnob::Bump, character), static_cast<float>(d.bump));
        EXPECT_FLOAT_EQ(pmui::defaultForAdv(AdvKnob::Narrow, character), static_cast<float>(d.narrow));
    }
    // An AdvKnob value past the six known knobs has no row field and yields 0.
    EXPECT_EQ(pmui::defaultForAdv(static_cast<AdvKnob>(6), 3), 0.0f);
}

// Each row builds a fresh rig whose character is reel, then moves one parameter. Tiny moves of
// bias or bump stay under the detection tolerance. HPF, sag and drift are never compared at all.
TEST(PanelBridge, CustomDetectionThresholds) {
    struct {
        const char* what;
        int param;
        double value;
        bool custom;
    } cases[] = {
        {"reel defaults", -1, 0.0, false},
        {"HPF alone", 6, 200.0, false},
        {"bias 0.05005", 3, 0.05005, false},
        {"bias 0.0502", 3, 0.0502, true},
        {"knee 4.6", 4, 4.6, true},
        {"tilt -0.5", 5, -0.5, true},
        {"bump 0.00009", 7, 0.00009, false},
        {"narrow 2.9", 8, 2.9, true},
        {"sag changes nothing", 1, 0.9, false},
        {"drift changes nothing", 2, 0.9, false},
    };
    for (const auto& c : cases) {
        EditorRig rig;
        // param -1 leaves every parameter at the rig's defaults, the reel baseline.
        if (c.param >= 0) rig.link.params[c.param] = c.value;
        const auto s = frame(rig);
        EXPECT_EQ(s->isCustom, c.custom) << c.what;
        // A custom shape replaces the character's own note with a fixed sentence naming the
        // character it was edited from.
        EXPECT_EQ(s->characterNote,
                  c.custom ? std::string("your own shape, edited from reel") : std::string(pelmor::kCharacters[3].note))
            << c.what;
    }
    // Another character's own defaults are not custom; reel's are custom there.
    EditorRig rig;
    const auto& bus = pelmor::kCharacters[0];
    rig.link.params[0] = 0;
    // The order follows parameters 3..8, the same order AdvKnob uses: bias, knee, tilt, HPF at its
    // default 16, bump, narrow.
    double row[] = {bus.bias, bus.knee, bus.tiltDb, 16, bus.bump, bus.narrow};
    for (int i = 0; i < 6; ++i) rig.link.params[3 + i] = row[i];
    EXPECT_FALSE(frame(rig)->isCustom);
    // The same six values are now compared against reel's row instead of bus's, so they count as
    // edited.
    rig.link.params[0] = 3;
    EXPECT_TRUE(frame(rig)->isCustom);
}

// setParamFromUI takes a plain value, clamps and rounds it for its parameter, and sends it
// normalized. For example, Out 6 in -12..12 gives (6+12)/24 = 0.75, and Character 2.4 rounds to 2,
// giving 2/5 = 0.4.
TEST(PanelBridge, SetParamRoundsSteppedClampsAndIgnoresNaN) {
    struct {
        int param;
        float value;
        const char* want;  // the call made, or "" for none
    } cases[] = {
        {11, 0.25f, "set 11 0.25"},  // Mix: continuous, normalized as is
        {11, 1.5f, "set 11 1"},      // clamped
        {12, 6.0f, "set 12 0.75"},   // Out -12..12
        {12, -40.0f, "set 12 0"},    // clamped below
        {0, 2.4f, "set 0 0.4"},      // Character: stepped, rounded to 2
        {0, 2.5f, "set 0 0.6"},      // halves away from zero
        {9, 7.0f, "set 9 1"},        // Quality clamped to 2
        {14, 0.7f, "set 14 1"},      // a switch rounds to on
        {6, 16.0f, "set 6 0"},       // HPF at its minimum
        {11, NAN, ""},               // NaN from anywhere changes nothing
        {11, INFINITY, ""},
        {18, 0.5f, ""},  // outside 0..17
        {-1, 0.5f, ""},
    };
    for (const auto& c : cases) {
        EditorRig rig;
        // The call is made directly on a fresh rig, so any begin or end would show up in calls.
        rig.ui.setParamFromUI(c.param, c.value);
        EXPECT_EQ(rig.link.last(), c.want) << "param " << c.param << " value " << c.value;
        // A single set and nothing else. Gesture bracketing is left to the caller.
        EXPECT_LE(rig.link.calls.size(), 1u) << "no gesture of its own";
    }
}

// Toggling reads the parameter's current value and writes the opposite, wrapped in begin and end.
// Two toggles from the default 0 give 1, then 0.
TEST(PanelBridge, ToggleWrapsTheFlipInOneGesture) {
    EditorRig rig;
    rig.ui.toggleParamFromUI(13);
    EXPECT_EQ(rig.link.calls, (std::vector<std::string>{"begin 13", "set 13 1", "end 13"}));
    rig.link.clearCalls();
    rig.ui.toggleParamFromUI(13);
    EXPECT_EQ(rig.link.calls, (std::vector<std::string>{"begin 13", "set 13 0", "end 13"}));
    rig.link.clearCalls();
    // No parameter 42 exists, so not even the begin is sent.
    rig.ui.toggleParamFromUI(42);
    EXPECT_TRUE(rig.link.calls.empty());
}

// With the plug-in pointer cleared, edits are dropped and the frame falls back to the default
// name, an empty history and no lanes.
TEST(PanelBridge, NothingWithoutAPlugin) {
    EditorRig rig;
    // Cleared after the rig is built, so it is the editor's later reads of the plug-in that find
    // nothing.
    rig.plugin.store(nullptr);
    rig.ui.setParamFromUI(11, 0.5f);
    rig.ui.toggleParamFromUI(14);
    const auto s = frame(rig);
    EXPECT_TRUE(rig.link.calls.empty());
    EXPECT_EQ(s->trackName, "Pelmor");
    EXPECT_EQ(s->historyCount, 0);
    EXPECT_TRUE(s->lanes.empty());
}

class PanelStateBuild : public ::testing::Test {
protected:
    EditorRig rig_;
};

// A single frame should copy each plug-in input into its own PanelState field.
TEST_F(PanelStateBuild, ReadsParametersNamesPresetsAndStatus) {
    rig_.link.params[1] = 0.8;
    rig_.link.params[9] = 2;
    rig_.link.params[10] = 1.5;
    rig_.link.params[14] = 1;
    rig_.link.params[15] = 0;
    // Bits 1 and 4 are set and bit 2 is clear. The asserts read them as allBypass and allMatch on,
    // with allDelta off.
    rig_.link.switches = 1 | 4;
    rig_.link.setName("Track 3");
    // The third argument makes the first two presets factory ones, as the asserts on presets[1]
    // and presets[2] show.
    rig_.link.setPresets({"Init", "Warm", "Mine"}, 1, 2);
    rig_.link.library.modified = true;
    rig_.link.status = {true, true, false, 1, 4};
    rig_.window.factor = 2.0;
    // The shown scale is the view transform divided by the window factor: 1.5 / 2.0 = 0.75.
    rig_.ui.setViewTransform(1.5f, 0.0f, 0.0f);
    const auto s = frame(rig_);
    EXPECT_FLOAT_EQ(s->sag, 0.8f);
    EXPECT_EQ(s->quality, 2);
    EXPECT_FLOAT_EQ(s->drive, 1.5f);
    EXPECT_TRUE(s->bypass);
    EXPECT_FALSE(s->match);
    EXPECT_TRUE(s->allBypass);
    EXPECT_FALSE(s->allDelta);
    EXPECT_TRUE(s->allMatch);
    EXPECT_EQ(s->trackName, "Track 3");
    EXPECT_EQ(s->hostName, "Track 3");
    // With no custom name given, the shown name is the host's, so it is not custom.
    EXPECT_FALSE(s->nameIsCustom);
    EXPECT_TRUE(s->presetValid);
    EXPECT_EQ(s->presetName, "Warm");
    EXPECT_TRUE(s->presetModified);
    ASSERT_EQ(s->presets.size(), 3u);
    EXPECT_TRUE(s->presets[1].factory);
    EXPECT_FALSE(s->presets[2].factory);
    EXPECT_TRUE(s->canUndo);
    EXPECT_FALSE(s->canRedo);
    EXPECT_EQ(s->abSlot, 1);
    EXPECT_EQ(s->instanceCount, 4);
    EXPECT_FALSE(s->machineFull);
    EXPECT_FLOAT_EQ(s->uiScale, 0.75f);
    EXPECT_FLOAT_EQ(s->inLevelDb, -12.0f);
    EXPECT_FLOAT_EQ(s->outLevelDb, -9.0f);
    EXPECT_FLOAT_EQ(s->calibrationTrim, 0.4f);
}

// The sixth status field is the only input the test sets for machineFull.
TEST_F(PanelStateBuild, FullMachineComesFromTheStatus) {
    rig_.link.status = {false, false, false, 0, 64, true};
    const auto s = frame(rig_);
    EXPECT_TRUE(s->machineFull);
    EXPECT_EQ(s->instanceCount, 64);
}

// A custom name wins over the host name even when the host name is empty. An empty host name with
// no custom name falls back to "Pelmor". nameIsCustom follows only whether a custom name exists.
TEST_F(PanelStateBuild, ShownTrackName) {
    struct {
        const char* host;
        const char* custom;
        const char* want;
    } cases[] = {
        {"Track 3", "Vox", "Vox"}, {"Track 3", nullptr, "Track 3"}, {"", nullptr, "Pelmor"}, {"", "Vox", "Vox"}};
    for (const auto& c : cases) {
        rig_.link.setName(c.host, c.custom);
        const auto s = frame(rig_);
        EXPECT_EQ(s->trackName, c.want);
        EXPECT_EQ(s->nameIsCustom, c.custom != nullptr);
    }
}

// -1 is below the list, 3 equals its size and 99 is far past it, so none name a stored preset.
TEST_F(PanelStateBuild, PresetOutsideTheLibraryIsNotSaved) {
    for (int current : {-1, 3, 99}) {
        rig_.link.setPresets({"Init", "Warm", "Mine"}, current);
        const auto s = frame(rig_);
        EXPECT_FALSE(s->presetValid) << current;
        EXPECT_EQ(s->presetName, "Not saved") << current;
    }
}

// What the plug-in says of edits the preset file does not hold reaches the header only for the
// current preset, and the menu whenever there are any.
TEST_F(PanelStateBuild, UnsavedPresetsAndTheirCause) {
    // Each case sets which preset is current, whether "Mine" is missing from the file, and the
    // save problem the library reports.
    struct Case {
        const char* what;
        pelmor::PresetSaveProblem problem;
        int current;
        bool mineUnsaved;  // the user preset "Mine" (index 2) is not in the file
        bool header;
        bool menu;
    };
    const Case cases[] = {
        {"all saved", pelmor::PresetSaveProblem::None, 2, false, false, false},
        {"the current preset unsaved", pelmor::PresetSaveProblem::DiskFull, 2, true, true, true},
        {"another preset unsaved", pelmor::PresetSaveProblem::ReadOnly, 1, true, false, true},
        {"no current preset", pelmor::PresetSaveProblem::Locked, -1, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rig_.link.setPresets({"Init", "Warm", "Mine"}, c.current);
        rig_.link.library.presets[2].unsaved = c.mineUnsaved;
        rig_.link.library.saveProblem = c.problem;
        const auto s = frame(rig_);
        // Both notes are C strings. An empty one means nothing is shown, so the first character
        // tells whether a note exists.
        EXPECT_EQ(*s->presetUnsaved != '\0', c.header) << s->presetUnsaved;
        EXPECT_EQ(*s->presetSaveNote != '\0', c.menu) << s->presetSaveNote;
        ASSERT_EQ(s->presets.size(), 3u);
        EXPECT_EQ(s->presets[2].unsaved, c.mineUnsaved);
        // Only the flag set on "Mine" should appear. Warm keeps its stored false in every case.
        EXPECT_FALSE(s->presets[1].unsaved);
    }
}

// With no live lane in the snapshot, the panel makes one lane for this instance, whether or not it
// is connected. That lane has the host name, the whole share and no sag.
TEST_F(PanelStateBuild, OneLaneForThisTrackWithoutLiveLanes) {
    rig_.link.setName("Bass");
    rig_.link.params[13] = 1;
    // Disconnected, then connected with no live lane.
    for (bool connected : {false, true}) {
        rig_.link.shared.connected = connected;
        const auto s = frame(rig_);
        ASSERT_EQ(s->lanes.size(), 1u) << connected;
        EXPECT_EQ(s->lanes[0].name, "Bass");
        EXPECT_TRUE(s->lanes[0].nameFromHost);
        EXPECT_FLOAT_EQ(s->lanes[0].share, 1.0f);
        EXPECT_FLOAT_EQ(s->lanes[0].sagDb, 0.0f);
        // anchored comes from parameter 13, set to 1 above.
        EXPECT_TRUE(s->lanes[0].anchored);
        EXPECT_TRUE(s->lanes[0].isSelf);
    }
}

// Lanes come from the live slots in slot order: 2, 5, 7. The instance's own slot is 5.
TEST_F(PanelStateBuild, LanesInSlotOrderWithNamesAndShares) {
    auto& a = rig_.link.liveLane(2, 0.3f);
    std::snprintf(a.trackName, sizeof a.trackName, "Drums");
    auto& b = rig_.link.liveLane(5, 0.1f);
    std::snprintf(b.trackName, sizeof b.trackName, "Keys");
    std::snprintf(b.customName, sizeof b.customName, "Rhodes");
    b.anchor = true;
    rig_.link.liveLane(7, 0.0f);
    rig_.link.shared.mySlot = 5;
    rig_.link.shared.rail = 0.5f;
    rig_.link.shared.sumLoad = 0.4f;
    rig_.link.shared.sumReference = 1.0f;
    const auto s = frame(rig_);
    ASSERT_EQ(s->lanes.size(), 3u);
    const float railDb = 20.0f * std::log10(0.5f);
    EXPECT_FLOAT_EQ(s->railDb, railDb);
    EXPECT_EQ(s->lanes[0].name, "Drums");
    EXPECT_TRUE(s->lanes[0].nameFromHost);
    // The share is the lane's load over all live loads: 0.3 of 0.3 + 0.1 + 0 gives 0.75.
    EXPECT_FLOAT_EQ(s->lanes[0].share, 0.75f);
    // The rail of 0.5 is about -6.02 dB. Every lane that is not anchored shows that full sag.
    EXPECT_FLOAT_EQ(s->lanes[0].sagDb, railDb);
    EXPECT_FALSE(s->lanes[0].isSelf);
    EXPECT_EQ(s->lanes[1].name, "Rhodes");
    EXPECT_FALSE(s->lanes[1].nameFromHost);
    // The anchored lane shows no sag even though the rail sags.
    EXPECT_FLOAT_EQ(s->lanes[1].sagDb, 0.0f);
    EXPECT_TRUE(s->lanes[1].anchored);
    EXPECT_TRUE(s->lanes[1].isSelf);
    // A lane with neither a host name nor a custom name is named from its slot plus one: slot 7
    // becomes "Pelmor 8".
    EXPECT_EQ(s->lanes[2].name, "Pelmor 8");
    EXPECT_FALSE(s->lanes[2].nameFromHost);
    EXPECT_FLOAT_EQ(s->lanes[2].share, 0.0f);
    // No lane is selected, so none is highlighted.
    EXPECT_EQ(s->highlightLane, -1);
}

// Viewing another live lane puts that lane's drive, mix, out and anchor on the panel. The switches
// still come from this instance's parameters.
TEST_F(PanelStateBuild, ViewedRemoteLaneShowsItsTrackValues) {
    rig_.link.liveLane(1);
    auto& other = rig_.link.liveLane(4);
    other.drive = 1.7f;
    other.mix = 0.3f;
    other.out = -4.0f;
    other.anchor = true;
    rig_.link.shared.mySlot = 1;
    rig_.link.params[14] = 1;  // this track bypassed
    // The first frame samples the snapshot so that the lane selection has a live slot 4 to point
    // at.
    frame(rig_);               // the snapshot the selection refers to
    rig_.ui.setSelectedLane(4);
    const auto s = frame(rig_);
    EXPECT_FLOAT_EQ(s->drive, 1.7f);
    EXPECT_FLOAT_EQ(s->mix, 0.3f);
    EXPECT_FLOAT_EQ(s->out, -4.0f);
    EXPECT_TRUE(s->anchor);
    EXPECT_TRUE(s->bypass);  // the switches stay this instance's
    EXPECT_TRUE(s->match);
    // 1 is the position in the lanes list (slots 1 and 4), not the slot number 4.
    EXPECT_EQ(s->highlightLane, 1);
    EXPECT_EQ(s->editLane, 1);

    // Garbage in the other lane's box never reaches the panel as NaN.
    rig_.link.shared.lanes[4].mix = NAN;
    // A non-finite field from the other lane is replaced by this track's own value: mix shows
    // parameter 11's 0.6. The finite drive still comes from the other lane.
    rig_.link.shared.lanes[4].out = INFINITY;
    rig_.link.params[11] = 0.6;
    const auto garbage = frame(rig_);
    EXPECT_FLOAT_EQ(garbage->mix, 0.6f);
    EXPECT_FLOAT_EQ(garbage->out, 0.0f);
    EXPECT_FLOAT_EQ(garbage->drive, 1.7f);

    // Selecting the own lane or a lane that is not live shows this track.
    for (int lane : {1, 9, 70}) {
        // Slot 1 is this instance, 9 is not live and 70 is past the slots, so each shows this
        // track's own values with no highlight.
        rig_.ui.setSelectedLane(lane);
        const auto own = frame(rig_);
        EXPECT_FLOAT_EQ(own->drive, 1.0f) << lane;
        EXPECT_FALSE(own->anchor) << lane;
        EXPECT_EQ(own->highlightLane, -1) << lane;
    }
}

// Each sampleShared call appends one value to three fixed-length histories: rail, total load and
// lane load. Once full, the oldest value drops off the front. The asserts treat the length as
// 1024, with last index 1023.
TEST_F(PanelStateBuild, HistoriesAppendThenDropTheOldest) {
    rig_.link.liveLane(0);
    rig_.link.shared.mySlot = 0;
    rig_.link.shared.sumReference = 2.0f;
    // 1027 samples, frames 0..1026, overfill the history by three.
    for (int i = 0; i < pmui::kHistoryLength + 3; ++i) {
        rig_.link.shared.rail = 1.0f - 0.0001f * static_cast<float>(i);
        rig_.link.shared.sumLoad = 0.001f * static_cast<float>(i);
        rig_.link.shared.lanes[0].load = 0.0005f * static_cast<float>(i);
        rig_.ui.sampleShared();
        if (i == 9) {
            EXPECT_EQ(rig_.ui.historyCount(), 10);
            EXPECT_FLOAT_EQ(rig_.ui.railHistory()[9], 1.0f - 0.0009f);
        }
    }
    EXPECT_EQ(rig_.ui.historyCount(), pmui::kHistoryLength);
    // Three values fell out: the oldest kept is frame 3, the newest frame 1026.
    EXPECT_FLOAT_EQ(rig_.ui.railHistory()[0], 1.0f - 0.0003f);
    // The load history holds sumLoad over sumReference: frame 3 gives 0.003 / 2 = 0.0015. The lane
    // gives 0.0015 / 2 = 0.00075.
    EXPECT_FLOAT_EQ(rig_.ui.loadHistory()[0], 0.0015f);
    EXPECT_FLOAT_EQ(rig_.ui.laneHistory()[0], 0.00075f);
    // The newest frame 1026 gives 1.026 / 2 = 0.513.
    EXPECT_FLOAT_EQ(rig_.ui.loadHistory()[1023], 1026 * 0.001f / 2.0f);

    auto s = std::make_unique<PanelState>();
    rig_.ui.buildState(*s);
    EXPECT_EQ(s->historyCount, pmui::kHistoryLength);
    // buildState builds the record without sampling again, so the count stays full and the values
    // are those of frame 1026.
    EXPECT_FLOAT_EQ(s->totalLoad, 0.513f);
    // The viewed lane carries all of the load: 0.513 of 1.026 is half of the reference-scaled sum,
    // as asserted.
    EXPECT_FLOAT_EQ(s->viewedShare, 0.5f);
    EXPECT_FLOAT_EQ(s->railDb, 20.0f * std::log10(1.0f - 0.1026f));
    EXPECT_FLOAT_EQ(s->sagDb, s->railDb);
    EXPECT_FLOAT_EQ(s->loadHistory[1023], 0.513f);
}

TEST_F(PanelStateBuild, LoadsAreCappedAndNeedAReference) {
    struct {
        float sumLoad, sumReference, laneLoad, wantLoad, wantLane;
    } cases[] = {
        {0.5f, 1.0f, 0.25f, 0.5f, 0.25f},  {3.0f, 1.0f, 2.0f, 1.0f, 1.0f},  // capped at 1
        {0.5f, 0.0f, 0.25f, 0.0f, 0.0f},                                    // no reference
        {0.5f, 1e-10f, 0.25f, 0.0f, 0.0f}, {NAN, 1.0f, NAN, 0.0f, 0.0f},    // garbage reads as nothing
    };
    rig_.link.liveLane(0);
    rig_.link.shared.mySlot = 0;
    // Each case appends one sample, so the last index holds that case's result. The load is
    // sumLoad over sumReference capped at 1, and a missing, tiny or NaN input gives 0.
    for (const auto& c : cases) {
        rig_.link.shared.sumLoad = c.sumLoad;
        rig_.link.shared.sumReference = c.sumReference;
        rig_.link.shared.lanes[0].load = c.laneLoad;
        rig_.ui.sampleShared();
        const int n = rig_.ui.historyCount() - 1;
        EXPECT_FLOAT_EQ(rig_.ui.loadHistory()[n], c.wantLoad) << c.sumLoad << "/" << c.sumReference;
        EXPECT_FLOAT_EQ(rig_.ui.laneHistory()[n], c.wantLane) << c.sumLoad << "/" << c.sumReference;
    }
}

// The lane history belongs to one viewed slot. When the viewed slot changes, its earlier samples
// become zeros. The total-load and rail histories are kept.
TEST_F(PanelStateBuild, SwitchingTheViewedLaneClearsOnlyItsHistory) {
    rig_.link.liveLane(0, 0.2f);
    rig_.link.liveLane(3, 0.4f);
    rig_.link.shared.mySlot = 0;
    rig_.link.shared.sumLoad = 0.6f;
    rig_.link.shared.sumReference = 1.0f;
    for (int i = 0; i < 5; ++i) rig_.ui.sampleShared();
    EXPECT_EQ(rig_.ui.historyLane(), 0);
    EXPECT_FLOAT_EQ(rig_.ui.laneHistory()[4], 0.2f);

    // The new selection takes effect on the next sample, which clears the five earlier lane values
    // and appends the new lane's 0.4.
    rig_.ui.setSelectedLane(3);
    rig_.ui.sampleShared();
    EXPECT_EQ(rig_.ui.historyLane(), 3);
    EXPECT_EQ(rig_.ui.historyCount(), 6);
    for (int i = 0; i < 5; ++i) {
        // Cleared entries are exactly zero, so EXPECT_EQ is used rather than a float tolerance.
        EXPECT_EQ(rig_.ui.laneHistory()[i], 0.0f) << i;
        EXPECT_FLOAT_EQ(rig_.ui.loadHistory()[i], 0.6f) << i;
    }
    EXPECT_FLOAT_EQ(rig_.ui.laneHistory()[5], 0.4f);

    // A selected lane that is no longer live falls back to the own slot, clearing again.
    rig_.link.shared.lanes[3].live = false;
    // Slot 3 is no longer live, so the view falls back to the own slot 0 and clears the lane
    // history once more. Only the newest entry, 0.2, is new.
    rig_.ui.sampleShared();
    EXPECT_EQ(rig_.ui.historyLane(), 0);
    EXPECT_EQ(rig_.ui.laneHistory()[5], 0.0f);
    EXPECT_FLOAT_EQ(rig_.ui.laneHistory()[6], 0.2f);
}

// Two connected frames sample twice. A disconnected frame appends nothing and keeps the lanes it
// last saw.
TEST_F(PanelStateBuild, DisconnectedKeepsTheLastHistoriesAndLanes) {
    rig_.link.liveLane(0);
    rig_.link.liveLane(1);
    rig_.link.shared.mySlot = 0;
    rig_.link.shared.rail = 0.8f;
    frame(rig_);
    frame(rig_);
    // Cleared after the two samples, so the third frame reads a disconnected snapshot.
    rig_.link.shared.connected = false;
    const auto s = frame(rig_);
    EXPECT_EQ(s->historyCount, 2);
    EXPECT_EQ(s->lanes.size(), 2u);
    EXPECT_FLOAT_EQ(s->railHistory[1], 0.8f);
}

// When a frame finds a custom shape, the editor stores its character and advanced values.
// Returning to a stock shape keeps that store. Only a later custom shape would replace it.
TEST_F(PanelStateBuild, CustomMachineIsRememberedUntilTheNextCustomOne) {
    EXPECT_FALSE(frame(rig_)->hasSavedCustom);
    rig_.link.params[0] = 1;
    rig_.link.params[4] = 9.0;  // knee: valve made custom
    EXPECT_TRUE(frame(rig_)->hasSavedCustom);
    EXPECT_TRUE(rig_.ui.customSaved());
    EXPECT_EQ(rig_.ui.savedCustom().character, 1);
    EXPECT_FLOAT_EQ(rig_.ui.savedCustom().knee, 9.0f);

    // Back to a stock character: the setting is kept.
    const auto& reel = pelmor::kCharacters[3];
    // Writing reel's own row makes the shape stock again, as isCustom confirms below.
    rig_.link.params[0] = 3;
    double row[] = {reel.bias, reel.knee, reel.tiltDb, 16, reel.bump, reel.narrow};
    for (int i = 0; i < 6; ++i) rig_.link.params[3 + i] = row[i];
    const auto s = frame(rig_);
    EXPECT_FALSE(s->isCustom);
    EXPECT_TRUE(s->hasSavedCustom);
    EXPECT_FLOAT_EQ(rig_.ui.savedCustom().knee, 9.0f);
}

// Engine curves are filled only while the advanced section is open. A closed panel leaves the
// response zeroed.
TEST_F(PanelStateBuild, EngineCurvesOnlyWhileAdvancedIsOpen) {
    auto closed = frame(rig_);
    for (float v : closed->responseA) EXPECT_EQ(v, 0.0f);
    // A press inside the Advanced control's rectangle is what opens the section.
    rig_.ui.hitMap().add(Ctrl::Advanced, {0, 0, 10, 10});
    rig_.ui.onPress(5, 5, false);
    ASSERT_TRUE(rig_.ui.advancedOpen());
    const auto open = frame(rig_);
    EXPECT_TRUE(open->advancedOpen);
    float spread = 0.0f;
    for (float v : open->shapeCurve) {
        EXPECT_TRUE(std::isfinite(v));
        spread += std::fabs(v);
    }
    EXPECT_GT(spread, 0.0f);
    // The shape follows the knee: a new machine gives a new curve.
    rig_.link.params[4] = 12.0;
    const auto changed = frame(rig_);
    bool differs = false;
    for (int i = 0; i < pmui::kShapePoints; ++i) differs |= changed->shapeCurve[i] != open->shapeCurve[i];
    EXPECT_TRUE(differs);
}

// With the section open, every curve must equal the engine's own measurement of the current
// parameters and sample rate, exactly and not merely close.
TEST_F(PanelStateBuild, EngineCurvesFollowTheMachine) {
    rig_.ui.hitMap().add(Ctrl::Advanced, {0, 0, 10, 10});
    rig_.ui.onPress(5, 5, false);
    auto expectMeasuredFrom = [&](const PanelState& s) {
        const pelmor::MachineParams p = pelmor::machineParamsFromValues(rig_.link.params);
        float shape[pmui::kShapePoints];
        float harmonics[pmui::kHarmonicCount];
        float a[pmui::kResponsePoints];
        float b[pmui::kResponsePoints];
        pelmor::PelmorEngine::measureShape(p, shape, pmui::kShapePoints);
        pelmor::PelmorEngine::measureHarmonics(p, harmonics);
        pelmor::PelmorEngine::measureResponse(p, rig_.link.rate, a, b, pmui::kResponsePoints);
        for (int i = 0; i < pmui::kShapePoints; ++i) EXPECT_EQ(s.shapeCurve[i], shape[i]) << i;
        for (int i = 0; i < pmui::kHarmonicCount; ++i) EXPECT_EQ(s.harmonics[i], harmonics[i]) << i;
        for (int i = 0; i < pmui::kResponsePoints; ++i) {
            EXPECT_EQ(s.responseA[i], a[i]) << i;
            EXPECT_EQ(s.responseB[i], b[i]) << i;
        }
    };
    expectMeasuredFrom(*frame(rig_));

    // A knob dragged over many frames: the shape and response follow every frame, the harmonics
    // at least every sixth, and all of them match the machine once it settles.
    int harmonicsUpdates = 0;
    // Harmonics[0] is tracked across frames to count how often the harmonics are recomputed while
    // the bias moves.
    float lastSecond = frame(rig_)->harmonics[0];
    for (int i = 0; i < 30; ++i) {
        rig_.link.params[3] = 0.1 + 0.02 * i;  // bias
        const auto s = frame(rig_);
        float shape[pmui::kShapePoints];
        pelmor::PelmorEngine::measureShape(pelmor::machineParamsFromValues(rig_.link.params), shape,
                                           pmui::kShapePoints);
        EXPECT_EQ(s->shapeCurve[10], shape[10]) << i;
        harmonicsUpdates += s->harmonics[0] != lastSecond ? 1 : 0;
        lastSecond = s->harmonics[0];
    }
    // Thirty frames with an update at least every sixth give at least four changes.
    EXPECT_GE(harmonicsUpdates, 4);
    // Extra frames with the bias still let any delayed harmonics update catch up before the full
    // comparison.
    for (int i = 0; i < 6; ++i) frame(rig_);
    expectMeasuredFrom(*frame(rig_));

    // A new rate reshapes the response.
    rig_.link.rate = 96000.0;
    // Only the rate changes here, so a matching response shows the rate is read every frame.
    expectMeasuredFrom(*frame(rig_));
}

// Motion over a hit rectangle sets the hovered control and its lane. The hint function runs after
// the rest of the record is built and writes the title and text.
TEST_F(PanelStateBuild, HoverAndHint) {
    rig_.ui.hitMap().add(Ctrl::ParkChip, {0, 0, 10, 10}, 2);
    rig_.ui.onMotion(5, 5);
    rig_.ui.setHintFunction([](Ctrl ctrl, const PanelState& state, std::string& title, std::string& text) {
        title = "hint " + std::to_string(static_cast<int>(ctrl));
        text = std::to_string(state.lanes.size());  // the hint sees the finished record
    });
    const auto s = frame(rig_);
    EXPECT_EQ(s->hoverCtrl, Ctrl::ParkChip);
    EXPECT_EQ(s->hoverLane, 2);
    // The title carries the control's integer value, so this shows ParkChip reached the hint
    // function.
    EXPECT_EQ(s->hintTitle, "hint 8");
    EXPECT_EQ(s->hintText, "1");
}

// ---- Remote edits -----------------------------------------------------------------------------

class RemoteEdit : public ::testing::Test {
protected:
    // The fixture makes slot 0 this instance and slot 6 a live remote lane with known values. It
    // samples once so that every test starts from a connected snapshot.
    void SetUp() override {
        rig_.link.liveLane(0);
        auto& other = rig_.link.liveLane(6);
        other.drive = 1.2f;
        other.mix = 0.7f;
        other.out = -3.0f;
        rig_.link.shared.mySlot = 0;
        rig_.ui.sampleShared();
    }
    EditorRig rig_;
};

// applyRemoteEdit returns true when the edit belongs to a viewed remote lane, which keeps it from
// this track. It posts an intent only for drive, mix, out or anchor with a finite value. Otherwise
// it returns false and the edit goes to this track.
TEST_F(RemoteEdit, DecidesWhoseEditItIs) {
    struct {
        const char* what;
        int selected;
        bool connected;
        Ctrl ctrl;
        float value;
        bool result;
        bool posted;
    } cases[] = {
        {"no lane selected", -1, true, Ctrl::Mix, 0.3f, false, false},
        {"own lane selected", 0, true, Ctrl::Mix, 0.3f, false, false},
        {"lane not live", 9, true, Ctrl::Mix, 0.3f, false, false},
        {"lane out of range", 64, true, Ctrl::Mix, 0.3f, false, false},
        {"snapshot disconnected", 6, false, Ctrl::Mix, 0.3f, false, false},
        {"other control swallowed", 6, true, Ctrl::Sag, 0.3f, true, false},
        {"character swallowed", 6, true, Ctrl::Character, 2.0f, true, false},
        {"mix posted", 6, true, Ctrl::Mix, 0.3f, true, true},
        {"anchor posted", 6, true, Ctrl::Anchor, 0.4f, true, true},
        {"NaN swallowed, not posted", 6, true, Ctrl::Drive, NAN, true, false},
    };
    for (const auto& c : cases) {
        rig_.link.clearCalls();
        rig_.link.shared.connected = c.connected;
        if (!c.connected) {
            // The reset discards the earlier sampled snapshot, so the sample that follows sees
            // only the disconnected state and slot 6 is not live.
            rig_.ui.reset();
        }
        rig_.ui.sampleShared();
        rig_.ui.setSelectedLane(c.selected);
        EXPECT_EQ(rig_.ui.applyRemoteEdit(c.ctrl, c.value), c.result) << c.what;
        EXPECT_EQ(rig_.link.intents.size(), c.posted ? 1u : 0u) << c.what;
        // Any parameter call at all is allowed only in a posted case. A rejected or swallowed edit
        // must not touch this track's parameters.
        EXPECT_TRUE(rig_.link.calls.empty() || c.posted) << c.what << ": " << rig_.link.last();
    }
}

TEST_F(RemoteEdit, GarbageInTheLaneTravelsAsDefaults) {
    rig_.link.shared.lanes[6].drive = NAN;
    rig_.link.shared.lanes[6].out = -INFINITY;
    rig_.ui.sampleShared();
    rig_.ui.setSelectedLane(6);
    ASSERT_TRUE(rig_.ui.applyRemoteEdit(Ctrl::Mix, 0.2f));
    ASSERT_EQ(rig_.link.intents.size(), 1u);
    // The lane's NaN drive and infinite out travel as the defaults 1.0 and 0.0. The edited mix
    // goes through as given.
    EXPECT_FLOAT_EQ(rig_.link.intents[0].state.drive, 1.0f);
    EXPECT_FLOAT_EQ(rig_.link.intents[0].state.mix, 0.2f);
    EXPECT_FLOAT_EQ(rig_.link.intents[0].state.out, 0.0f);
}

// Each posted intent carries the lane's whole TrackState, in the order drive, anchor, mix, out,
// with only the edited field replaced.
TEST_F(RemoteEdit, ReplacesOnlyTheEditedFieldOfTheLanesValues) {
    rig_.ui.setSelectedLane(6);
    struct {
        Ctrl ctrl;
        float value;
        pelmor::TrackState want;
    } cases[] = {
        {Ctrl::Drive, 0.5f, {0.5f, 0, 0.7f, -3.0f}},
        {Ctrl::Mix, 0.25f, {1.2f, 0, 0.25f, -3.0f}},
        {Ctrl::Out, 6.0f, {1.2f, 0, 0.7f, 6.0f}},
        {Ctrl::Anchor, 0.4f, {1.2f, 1, 0.7f, -3.0f}},  // any value but 0 is on
        {Ctrl::Anchor, 0.0f, {1.2f, 0, 0.7f, -3.0f}},
    };
    for (const auto& c : cases) {
        rig_.link.clearCalls();
        ASSERT_TRUE(rig_.ui.applyRemoteEdit(c.ctrl, c.value));
        ASSERT_EQ(rig_.link.intents.size(), 1u);
        const auto& got = rig_.link.intents[0];
        EXPECT_EQ(got.slot, 6);
        EXPECT_FLOAT_EQ(got.state.drive, c.want.drive);
        // Anchor is sent as 1 for any non-zero value, so 0.4 is on.
        EXPECT_EQ(got.state.anchor, c.want.anchor);
        EXPECT_FLOAT_EQ(got.state.mix, c.want.mix);
        EXPECT_FLOAT_EQ(got.state.out, c.want.out);
    }
}

}  // namespace
