// Pointer and key handling of the panel: double clicks, the hit map, knob drags, every control's
// press, the preset menu and the track-name field, against rectangles registered by the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FakeEditorLink.h"
#include "MachineParams.h"
#include "pmui/HitMap.h"

namespace {

using pmui::Ctrl;
using pmui::HitMap;
using pmui::PanelState;
using pmui::test::EditorRig;
using Calls = std::vector<std::string>;

// Builds a key-press event with the given key code and modifier bits; value-initialization leaves
// every other field zero.
PuglKeyEvent key(std::uint32_t code, PuglMods mods = 0) {
    PuglKeyEvent e{};
    e.type = PUGL_KEY_PRESS;
    e.key = code;
    e.state = mods;
    return e;
}

// Copies at most the size of the event's string buffer. A shorter string stays terminated because
// the event was zero-initialized, while one that fills the buffer is copied without a terminator.
PuglTextEvent text(const char* utf8) {
    PuglTextEvent e{};
    e.type = PUGL_TEXT;
    std::memcpy(e.string, utf8, std::min(sizeof e.string, std::strlen(utf8)));
    return e;
}

// ---- Double clicks -------------------------------------------------------------------------------

TEST(DoubleClick, TimeAndDistanceLimits) {
    // Each case gives the gap between two presses in milliseconds and the second press's offset.
    // The cases pin the limits: 399 ms passes and 400 fails, 5 px on each axis passes and 6 px on
    // any single axis fails.
    struct {
        const char* what;
        double dtMs;
        float dx, dy;
        bool isDouble;
    } cases[] = {
        {"399 ms, 5 px", 399, 5, 5, true},      {"400 ms", 400, 0, 0, false},     {"6 px right", 100, 6, 0, false},
        {"6 px down", 100, 0, 6, false},        {"6 px left", 100, -6, 0, false}, {"5 px up-left", 100, -5, -5, true},
        {"same time and place", 0, 0, 0, true},
    };
    // Each case uses a fresh rig, so no press from an earlier case can pair with this one.
    for (const auto& c : cases) {
        EditorRig rig;
        // The first press of a rig is never a double; times are passed in seconds, here 10.0 s.
        EXPECT_FALSE(rig.ui.detectDoubleClick(100, 100, 10.0)) << c.what;
        // The second press comes at 10.0 + dtMs / 1000, for example 10.399 s for the 399 ms case,
        // at (100 + dx, 100 + dy).
        EXPECT_EQ(rig.ui.detectDoubleClick(100 + c.dx, 100 + c.dy, 10.0 + c.dtMs / 1000.0), c.isDouble) << c.what;
    }
}

// Presses 100 ms apart at one spot alternate single, double, single, double, because a detected
// double consumes its pair.
TEST(DoubleClick, ThreeQuickPressesAreOneDoubleAndOneSingle) {
    EditorRig rig;
    EXPECT_FALSE(rig.ui.detectDoubleClick(50, 50, 1.000));
    EXPECT_TRUE(rig.ui.detectDoubleClick(50, 50, 1.100));
    // The second press already completed a double, so the third only starts a new pair and reports
    // false.
    EXPECT_FALSE(rig.ui.detectDoubleClick(50, 50, 1.200));
    EXPECT_TRUE(rig.ui.detectDoubleClick(50, 50, 1.300));  // the third press started a new pair
}

// The UI compares press times as 32-bit unsigned millisecond counters, so a pair that straddles
// the counter's wrap still measures its true gap.
TEST(DoubleClick, MillisecondsWrapAsUnsigned32Bits) {
    EditorRig rig;
    // 2^32 ms lie between these presses' counters' wrap: 4294967.290 s -> 4294967290 ms, then
    // 4294967.490 s wraps to 194 ms; the unsigned difference is 200 ms.
    EXPECT_FALSE(rig.ui.detectDoubleClick(10, 10, 4294967.290));
    EXPECT_TRUE(rig.ui.detectDoubleClick(10, 10, 4294967.490));
    // Garbage times never make a double click out of nothing.
    EXPECT_FALSE(rig.ui.detectDoubleClick(10, 10, NAN));
    // A second NaN right after the first still reports false, so two garbage times never pair with
    // each other.
    EXPECT_FALSE(rig.ui.detectDoubleClick(10, 10, NAN));
}

// ---- Hit map ------------------------------------------------------------------------------------

TEST(HitMapOrder, LaterEntriesWinAndEdgesAreHalfOpen) {
    // Entries are searched so that a later entry overrides an earlier one where they overlap, and
    // each rectangle includes its left and top edges but not its right and bottom edges.
    HitMap map;
    // The backdrop covers the whole 960 x 600 panel and is added first, so it only wins where
    // nothing added later lies.
    map.add(Ctrl::MenuBackdrop, {0, 0, 960, 600});
    map.add(Ctrl::MenuRow, {100, 100, 200, 20}, 4);
    // The delete box lies inside the row's span on y and is added after it, so it wins over the
    // row in its 20 x 20 square.
    map.add(Ctrl::MenuDelete, {280, 100, 20, 20}, 4);
    struct {
        float x, y;
        Ctrl want;
    } cases[] = {
        {5, 5, Ctrl::MenuBackdrop},         {150, 110, Ctrl::MenuRow},      {285, 105, Ctrl::MenuDelete},
        {100, 100, Ctrl::MenuRow},          {300, 110, Ctrl::MenuBackdrop}, {150, 120, Ctrl::MenuBackdrop},
        {299.9f, 119.9f, Ctrl::MenuDelete},
    };
    // The cases exercise the half-open edges. (100, 100) is the row's own corner and hits it.
    // (300, 110) is the delete box's right edge, 280 + 20, and falls through to the backdrop.
    // (150, 120) is the row's bottom edge and also reaches the backdrop.
    for (const auto& c : cases) {
        const HitMap::Entry* hit = map.hitTest(c.x, c.y);
        ASSERT_NE(hit, nullptr);
        EXPECT_EQ(hit->ctrl, c.want) << c.x << "," << c.y;
    }
    // x = -1 lies left of every entry, and x = 960 is the backdrop's excluded right edge, so both
    // miss entirely.
    EXPECT_EQ(map.hitTest(-1, 5), nullptr);
    EXPECT_EQ(map.hitTest(960, 5), nullptr);
    // After clear() no entry is left, so even the point the backdrop covered returns null.
    map.clear();
    EXPECT_EQ(map.hitTest(5, 5), nullptr);
}

// Pointer pixels are mapped back to design units as (pixel - offset) / scale before the hit test.
// At scale 2, (205, 105) becomes (102.5, 52.5), inside Undo's {100, 50, 20, 20}. At scale 1 with a
// 480 offset, 585 becomes 105.
TEST(HitMapOrder, PointerMapsThroughTheViewTransform) {
    EditorRig rig;
    rig.ui.hitMap().add(Ctrl::Undo, {100, 50, 20, 20});
    // A 1920 x 1200 window: scale 2; a 1920 x 600 one: scale 1 with 480 units of margin.
    struct {
        float scale, ox, oy, x, y;
        Ctrl want;
    } cases[] = {
        {2, 0, 0, 205, 105, Ctrl::Undo},  {2, 0, 0, 105, 55, Ctrl::None}, {1, 480, 0, 585, 55, Ctrl::Undo},
        {1, 480, 0, 105, 55, Ctrl::None}, {0, 0, 0, 105, 55, Ctrl::Undo},  // no frame drawn yet: no division by zero
    };
    // onMotion updates hoverCtrl from the mapped point; the scale 0 case treats pixels as design
    // units.
    for (const auto& c : cases) {
        rig.ui.setViewTransform(c.scale, c.ox, c.oy);
        rig.ui.onMotion(c.x, c.y);
        EXPECT_EQ(rig.ui.hoverCtrl(), c.want) << c.scale << " " << c.x;
    }
}

// While the preset menu is open, hovering a row sets hoverRow to the entry's index. Hovering the
// rename or delete box clears hoverRow and sets hoverAction (4 and 5 here), and a miss clears both
// to -1.
TEST(HitMapOrder, HoverInTheOpenMenu) {
    EditorRig rig;
    rig.link.setPresets({"A", "B", "C"}, 0);
    auto& map = rig.ui.hitMap();
    map.add(Ctrl::Preset, {0, 0, 10, 10}, 1);
    map.add(Ctrl::MenuRow, {0, 20, 100, 10}, 2);
    map.add(Ctrl::MenuRename, {80, 20, 10, 10}, 2);
    map.add(Ctrl::MenuDelete, {90, 20, 10, 10}, 2);
    // A press on the Preset entry with index 1 opens the menu, which the hover cases below need.
    rig.ui.onPress(5, 5, false);
    ASSERT_TRUE(rig.ui.presetMenu().open);
    struct {
        float x;
        int row, action;
    } cases[] = {{10, 2, -1}, {85, -1, 4}, {95, -1, 5}, {500, -1, -1}};
    for (const auto& c : cases) {
        rig.ui.onMotion(c.x, 25);
        EXPECT_EQ(rig.ui.presetMenu().hoverRow, c.row) << c.x;
        EXPECT_EQ(rig.ui.presetMenu().hoverAction, c.action) << c.x;
    }
}

// ---- Knobs --------------------------------------------------------------------------------------

class KnobInput : public ::testing::Test {
protected:
    // Each knob is registered with its value range: Sag, Drift and Mix span 0..1, Out spans
    // -12..12, the HPF advanced knob spans 16..400 and Drive spans 0..2. Knob centres sit at
    // design x = 30 + 100 k, y = 30.
    void SetUp() override {
        auto& map = rig_.ui.hitMap();
        map.addKnob(Ctrl::Sag, {0, 0, 60, 60}, 0, 1);
        map.addKnob(Ctrl::Drift, {100, 0, 60, 60}, 0, 1);
        map.addKnob(Ctrl::Mix, {200, 0, 60, 60}, 0, 1);
        map.addKnob(Ctrl::Out, {300, 0, 60, 60}, -12, 12);
        // The advanced knob carries which advanced parameter it edits as its integer index.
        map.addKnob(Ctrl::AdvKnob, {400, 0, 60, 60}, 16, 400, static_cast<int>(pmui::AdvKnob::Hpf));
        map.addKnob(Ctrl::Drive, {500, 0, 60, 60}, 0, 2);
        // Rail is a plain entry, not a knob, so presses on it start no drag.
        map.add(Ctrl::Rail, {600, 0, 60, 60});
        map.add(Ctrl::TrackName, {0, 100, 200, 20}, 1);
    }
    // A press at design (x, y) under the current transform, in pixels.
    void press(float x, float y, bool doubleClick = false) { rig_.ui.onPress(toPx(x), toPy(y), doubleClick); }
    // Converts a design coordinate to a pixel with the same offset and scale the UI was given, so
    // presses land where the design rectangles say.
    float toPx(float x) const { return ox_ + x * scale_; }
    float toPy(float y) const { return oy_ + y * scale_; }
    // Keeps the fixture's copy of the transform in step with the UI's; press() and toPx() would
    // aim wrong if only one side changed.
    void transform(float s, float x, float y) {
        scale_ = s;
        ox_ = x;
        oy_ = y;
        rig_.ui.setViewTransform(s, x, y);
    }
    EditorRig rig_;
    // The defaults match an identity transform, so tests that never call transform() can pass
    // design coordinates as pixels.
    float scale_ = 1, ox_ = 0, oy_ = 0;
};

// A drag spans the knob's whole range over 160 design units of vertical travel, and fine mode
// divides the rate by 5. From 0.25, 80 units up gives 0.25 + 80 / 160 = 0.75, with Shift 0.25 +
// 0.1 = 0.35, and results clamp to 0..1. At scale 2 the same design distance gives the same
// change.
TEST_F(KnobInput, DragArithmetic) {
    struct {
        const char* what;
        float scale;
        double start;
        float upUnits;
        bool fine;
        double want;
    } cases[] = {
        {"80 units up adds half the range", 1, 0.25, 80, false, 0.75},
        {"with Shift a fifth of that", 1, 0.25, 80, true, 0.35},
        {"down lowers", 1, 0.75, -80, false, 0.25},
        {"clamped at the top", 1, 0.9, 80, false, 1.0},
        {"clamped at the bottom", 1, 0.1, -200, false, 0.0},
        {"at scale 2, 80 units are 160 pixels", 2, 0.25, 80, false, 0.75},
        {"at scale 2 with Shift", 2, 0.25, 80, true, 0.35},
    };
    for (const auto& c : cases) {
        // The Mix knob at design x 230 edits parameter 11; the start value is set and the call log
        // emptied before each case.
        rig_.link.params[11] = c.start;
        rig_.link.clearCalls();
        // A nonzero offset of (30, 20) makes each case prove that the offset is subtracted before
        // the drag distance is measured.
        transform(c.scale, 30, 20);
        press(230, 30);
        ASSERT_TRUE(rig_.ui.dragging()) << c.what;
        rig_.ui.onPointerMotion(toPx(230), toPy(30 - c.upUnits), c.fine);
        rig_.ui.onRelease();
        EXPECT_NEAR(rig_.link.params[11], c.want, 1e-6) << c.what;
        // A drag records at least begin, one set and end, with begin first and end last for
        // parameter 11.
        ASSERT_GE(rig_.link.calls.size(), 3u) << c.what;
        EXPECT_EQ(rig_.link.calls.front(), "begin 11") << c.what;
        EXPECT_EQ(rig_.link.calls.back(), "end 11") << c.what;
        EXPECT_FALSE(rig_.ui.dragging());
        EXPECT_EQ(rig_.ui.dragCtrl(), Ctrl::None);
    }
}

// The Out knob uses its entry's -12..12 range, so 40 units up moves 40 / 160 of 24 dB, that is 6.
// 400 units down would give -54 and clamps at -12.
TEST_F(KnobInput, DragRangeComesFromTheHitEntry) {
    rig_.link.params[12] = 0;
    press(330, 30);
    rig_.ui.onDrag(330, 30 - 40, false);  // a quarter of 24 dB
    EXPECT_NEAR(rig_.link.params[12], 6.0, 1e-4);
    rig_.ui.onDrag(330, 30 + 400, false);
    EXPECT_NEAR(rig_.link.params[12], -12.0, 1e-4);
    rig_.ui.onRelease();
}

// A knob registered with min above max at x 700 still keeps parameter 1 inside 0..1 after a drag
// far past the top.
TEST_F(KnobInput, ReversedRangeStillClamps) {
    rig_.ui.hitMap().addKnob(Ctrl::Sag, {700, 0, 60, 60}, 1, 0);
    rig_.link.params[1] = 0.5;
    press(730, 30);
    rig_.ui.onDrag(730, -500, false);
    rig_.ui.onRelease();
    EXPECT_GE(rig_.link.params[1], 0.0);
    EXPECT_LE(rig_.link.params[1], 1.0);
}

// Nineteen motion events during one drag still produce exactly one begin and one end, so the host
// sees a single gesture.
TEST_F(KnobInput, OneGesturePerDrag) {
    press(230, 30);
    for (int y = 29; y > 10; --y) rig_.ui.onPointerMotion(230, static_cast<float>(y), false);
    rig_.ui.onRelease();
    int begins = 0;
    int ends = 0;
    for (const auto& c : rig_.link.calls) {
        begins += c.rfind("begin", 0) == 0;
        ends += c.rfind("end", 0) == 0;
    }
    EXPECT_EQ(begins, 1);
    EXPECT_EQ(ends, 1);
    // Without a drag, motion only hovers and a release does nothing.
    rig_.link.clearCalls();
    // y = 10 lies inside Mix's {200, 0, 60, 60}, so with no drag the motion only sets hover.
    rig_.ui.onPointerMotion(230, 10, false);
    rig_.ui.onRelease();
    EXPECT_TRUE(rig_.link.calls.empty());
    EXPECT_EQ(rig_.ui.hoverCtrl(), Ctrl::Mix);
}

// Parameter 0 holds the character index, and some defaults depend on it. Drift resets to 0.06 with
// character 3 and 0.0 with character 0, while HPF resets to 16 with either. Each reset is a single
// plain set with no begin or end, and no drag is left running.
TEST_F(KnobInput, DoubleClickResets) {
    struct {
        const char* what;
        float x;
        int character;
        int param;
        double want;
    } cases[] = {
        {"Sag", 30, 3, 1, 0.55},  {"Drift with reel", 130, 3, 2, 0.06}, {"Drift with bus", 130, 0, 2, 0.0},
        {"Out", 330, 3, 12, 0.0}, {"HPF with reel", 430, 3, 6, 16.0},   {"HPF with valve", 430, 1, 6, 16.0},
        {"Mix", 230, 3, 11, 1.0},
    };
    for (const auto& c : cases) {
        rig_.link.params[0] = c.character;
        rig_.link.params[c.param] = 0.33;
        rig_.link.clearCalls();
        // The doubleClick flag comes from the caller, so this press resets instead of starting a
        // drag.
        press(c.x, 30, true);
        EXPECT_NEAR(rig_.link.params[c.param], c.want, 1e-6) << c.what;
        EXPECT_EQ(rig_.link.calls.size(), 1u) << c.what << ": reset without a host gesture";
        EXPECT_FALSE(rig_.ui.dragging()) << c.what;
    }
}

// A press and a double-press on the Rail entry, and a press where no entry lies, all leave the
// link untouched.
TEST_F(KnobInput, NonKnobEntriesAndMissesDoNothing) {
    press(630, 30);
    press(630, 30, true);
    press(900, 500);
    EXPECT_TRUE(rig_.link.calls.empty());
    EXPECT_FALSE(rig_.ui.dragging());
}

// With the plugin pointer cleared, a press on a knob neither starts a drag nor reaches the link.
TEST_F(KnobInput, NoPluginNoAction) {
    rig_.plugin.store(nullptr);
    press(230, 30);
    EXPECT_FALSE(rig_.ui.dragging());
    EXPECT_TRUE(rig_.link.calls.empty());
}

// Lanes 0 and 3 are live, the editor's own slot is 0 and lane 3 is viewed, so knob edits aimed at
// lane 3 go out as intents built from its sampled state.
class RemoteKnobInput : public KnobInput {
protected:
    void SetUp() override {
        KnobInput::SetUp();
        rig_.link.liveLane(0);
        auto& other = rig_.link.liveLane(3);
        // These values let the intents' contents show which fields an edit changed and which it
        // carried over.
        other.mix = 0.4f;
        other.drive = 1.0f;
        other.out = 2.0f;
        rig_.link.shared.mySlot = 0;
        // The UI works from its last sample of the shared lanes, so the sample is taken before
        // lane 3 is selected and edited.
        rig_.ui.sampleShared();
        rig_.ui.setSelectedLane(3);
    }
};

// 16 units up on Mix moves 16 / 160 = 0.1, so lane 3's 0.4 becomes 0.5. The whole drag posts one
// intent for slot 3 and records no begin or end.
TEST_F(RemoteKnobInput, DragEditsTheViewedTrackWithoutAGesture) {
    press(230, 30);
    rig_.ui.onDrag(230, 30 - 16, false);
    rig_.ui.onRelease();
    ASSERT_EQ(rig_.link.intents.size(), 1u);
    EXPECT_EQ(rig_.link.intents[0].slot, 3);
    EXPECT_NEAR(rig_.link.intents[0].state.mix, 0.5f, 1e-6);
    EXPECT_EQ(rig_.link.calls, Calls{"intent 3"});
}

// Sag's drag and double click on a viewed lane record nothing at all on the link.
TEST_F(RemoteKnobInput, MachineKnobsAreSwallowed) {
    press(30, 30);
    rig_.ui.onDrag(30, 0, false);
    rig_.ui.onRelease();
    press(30, 30, true);
    EXPECT_TRUE(rig_.link.calls.empty());
}

// Double-clicking Out sets the intent's out to its reset 0, and mix keeps the sampled 0.4.
TEST_F(RemoteKnobInput, DoubleClickResetsTheViewedTrack) {
    press(330, 30, true);
    ASSERT_EQ(rig_.link.intents.size(), 1u);
    EXPECT_FLOAT_EQ(rig_.link.intents[0].state.out, 0.0f);
    EXPECT_FLOAT_EQ(rig_.link.intents[0].state.mix, 0.4f);
}

// Once a fresh sample shows lane 3 dead, a double click on Mix resets nothing. A drag falls back
// to the own parameter 11 as a plain set, 0.5 + 0.1 = 0.6, with no gesture.
TEST_F(RemoteKnobInput, VanishedLaneEditsTheOwnParameterWithoutGestureAndResetsNothing) {
    rig_.link.shared.lanes[3].live = false;
    rig_.ui.sampleShared();
    press(230, 30, true);
    EXPECT_TRUE(rig_.link.calls.empty());
    rig_.link.params[11] = 0.5;
    press(230, 30);
    rig_.ui.onDrag(230, 30 - 16, false);
    rig_.ui.onRelease();
    EXPECT_EQ(rig_.link.calls, Calls{"set 11 0.6"});
}

// ---- Other controls -----------------------------------------------------------------------------

class ControlInput : public ::testing::Test {
protected:
    // Registers one entry covering the whole panel and presses it.
    void click(Ctrl ctrl, int index = -1) {
        // The map is cleared first, so the single entry covering the whole panel is what the press
        // at (10, 10) hits.
        rig_.ui.hitMap().clear();
        rig_.ui.hitMap().add(ctrl, {0, 0, 960, 600}, index);
        rig_.ui.onPress(10, 10, false);
    }
    EditorRig rig_;
};

// Choosing character 1 records one crossfade. Each of parameters 0, 2, 3, 4, 5, 7 and 8 then gets
// its own begin, set and end, 1 + 7 * 3 calls in all. Parameter 0 takes the index and the rest
// take row 1 of the table.
TEST_F(ControlInput, CharacterSetsItsRowEachInAGesture) {
    const auto& d = pelmor::kCharacters[1];
    click(Ctrl::Character, 1);
    ASSERT_EQ(rig_.link.calls.size(), 1u + 7 * 3);
    EXPECT_EQ(rig_.link.calls[0], "crossfade");
    const int order[] = {0, 2, 3, 4, 5, 7, 8};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(rig_.link.calls[1 + 3 * i], "begin " + std::to_string(order[i]));
        EXPECT_EQ(rig_.link.calls[3 + 3 * i], "end " + std::to_string(order[i]));
    }
    EXPECT_NEAR(rig_.link.params[0], 1, 1e-9);
    EXPECT_NEAR(rig_.link.params[2], d.drift, 1e-6);
    EXPECT_NEAR(rig_.link.params[4], d.knee, 1e-6);
    EXPECT_NEAR(rig_.link.params[8], d.narrow, 1e-6);

    rig_.link.clearCalls();
    click(Ctrl::Character, 8);  // beyond the table: the default character with its row
    // An out-of-range index falls back to character 3 and its table row.
    EXPECT_NEAR(rig_.link.params[0], 3, 1e-9);
    EXPECT_NEAR(rig_.link.params[3], pelmor::kCharacters[3].bias, 1e-6);
}

// Index -2 restores a saved custom setting, and with nothing saved it records nothing.
TEST_F(ControlInput, CustomSegmentRestoresTheSavedSettingButNotDrift) {
    click(Ctrl::Character, -2);
    EXPECT_TRUE(rig_.link.calls.empty()) << "nothing saved yet";

    rig_.link.params[0] = 5;
    rig_.link.params[3] = 0.3;
    rig_.link.params[7] = 2.0;
    auto s = std::make_unique<PanelState>();
    // prepareFrame saved the custom setting from the current parameters, here character 5, 0.3 and
    // 2.0.
    rig_.ui.prepareFrame(*s);
    ASSERT_TRUE(rig_.ui.customSaved());
    click(Ctrl::Character, 0);
    rig_.link.params[2] = 0.9;
    rig_.link.clearCalls();
    // After switching to character 0 and moving drift to 0.9, restoring custom writes six
    // parameters in gestures, drift not among them. The saved 5, 0.3 and 2.0 come back while drift
    // keeps 0.9.
    click(Ctrl::Character, -2);
    EXPECT_EQ(rig_.link.calls.size(), 1u + 6 * 3);
    EXPECT_NEAR(rig_.link.params[0], 5, 1e-9);
    EXPECT_NEAR(rig_.link.params[3], 0.3, 1e-6);
    EXPECT_NEAR(rig_.link.params[7], 2.0, 1e-6);
    EXPECT_NEAR(rig_.link.params[2], 0.9, 1e-9);
}

// Each case uses a fresh rig. A Quality entry without an index does nothing. Undo and redo pass -1
// and +1. Compare only acts when the index names the other slot. Index 0 of Bypass and Match edits
// the own parameter in a gesture, while index 1 flips a machine-wide switch. Rail, Load and Resize
// record no link calls.
TEST_F(ControlInput, SimpleActions) {
    struct {
        const char* what;
        Ctrl ctrl;
        int index;
        Calls want;
    } cases[] = {
        {"quality", Ctrl::Quality, 2, {"set 9 1"}},
        {"quality without index", Ctrl::Quality, -1, {}},
        {"undo", Ctrl::Undo, -1, {"undo -1"}},
        {"redo", Ctrl::Redo, -1, {"undo 1"}},
        {"compare to the other slot", Ctrl::Compare, 1, {"ab"}},
        {"compare to the same slot", Ctrl::Compare, 0, {}},
        {"bypass this track", Ctrl::Bypass, 0, {"begin 14", "set 14 1", "end 14"}},
        {"bypass all", Ctrl::Bypass, 1, {"flip 1"}},
        {"delta all", Ctrl::Delta, 1, {"flip 2"}},
        {"match all", Ctrl::Match, 1, {"flip 4"}},
        {"match this track", Ctrl::Match, 0, {"begin 15", "set 15 0", "end 15"}},
        {"anchor", Ctrl::Anchor, -1, {"begin 13", "set 13 1", "end 13"}},
        {"rail", Ctrl::Rail, -1, {}},
        {"load", Ctrl::Load, -1, {}},
        {"resize", Ctrl::Resize, -1, {}},
    };
    for (const auto& c : cases) {
        // A fresh rig per case keeps toggles and A/B state from one case out of the next.
        EditorRig fresh;
        fresh.ui.hitMap().add(c.ctrl, {0, 0, 960, 600}, c.index);
        fresh.ui.onPress(10, 10, false);
        EXPECT_EQ(fresh.link.calls, c.want) << c.what;
    }
}

// Two flips of the machine-wide bypass bring the switch count back to 0, and the own bypass
// parameter 14 stays 0.
TEST_F(ControlInput, MachineSwitchFlipsBothWays) {
    click(Ctrl::Bypass, 1);
    EXPECT_EQ(rig_.link.switches, 1u);
    click(Ctrl::Bypass, 1);
    EXPECT_EQ(rig_.link.switches, 0u);
    EXPECT_NEAR(rig_.link.params[14], 0, 1e-9) << "the own switch is untouched";
}

TEST_F(ControlInput, AdvancedToggles) {
    click(Ctrl::Advanced);
    EXPECT_TRUE(rig_.ui.advancedOpen());
    click(Ctrl::Advanced);
    EXPECT_FALSE(rig_.ui.advancedOpen());
}

// A press on Resize starts the window's resize, motion feeds it, and release ends it. The window
// saw x = 10 from the press and 60 from the motion, and the link saw nothing.
TEST_F(ControlInput, ResizeHandleDrivesTheWindowsDrag) {
    click(Ctrl::Resize);
    EXPECT_TRUE(rig_.window.resizing());
    rig_.ui.onPointerMotion(60, 10, false);
    rig_.ui.onRelease();
    EXPECT_FALSE(rig_.window.resizing());
    EXPECT_EQ(rig_.window.resizeXs, (std::vector<float>{10, 60}));
    EXPECT_TRUE(rig_.link.calls.empty());
}

// With lanes 1, 4 and 9 live and own slot 4, chip positions follow the live lanes in order: 0
// selects 1, 2 selects 9, 1 is the own lane and clears the selection, and 3 lies past the end and
// clears it too.
TEST_F(ControlInput, ParkChipsSelectAndBackToTrackClears) {
    rig_.link.liveLane(1);
    rig_.link.liveLane(4);
    rig_.link.liveLane(9);
    rig_.link.shared.mySlot = 4;
    rig_.ui.sampleShared();
    struct {
        int position;
        int want;
    } cases[] = {{0, 1}, {2, 9}, {1, -1} /* own lane */, {2, 9}, {3, -1} /* none */};
    for (const auto& c : cases) {
        click(Ctrl::ParkChip, c.position);
        EXPECT_EQ(rig_.ui.selectedLane(), c.want) << c.position;
    }
    // Chip 0 selects lane 1, so BackToTrack's clearing to -1 is visible.
    click(Ctrl::ParkChip, 0);
    click(Ctrl::BackToTrack);
    EXPECT_EQ(rig_.ui.selectedLane(), -1);
}

// Anchor on viewed lane 2, whose anchor is set, sends an intent with anchor 0 and leaves the own
// anchor parameter 13 at 0.
TEST_F(ControlInput, AnchorOfAViewedTrackGoesToItsBox) {
    rig_.link.liveLane(0);
    rig_.link.liveLane(2).anchor = true;
    rig_.link.shared.mySlot = 0;
    rig_.ui.sampleShared();
    rig_.ui.setSelectedLane(2);
    click(Ctrl::Anchor);
    ASSERT_EQ(rig_.link.intents.size(), 1u);
    EXPECT_EQ(rig_.link.intents[0].state.anchor, 0);
    EXPECT_NEAR(rig_.link.params[13], 0, 1e-9);
}

// Index 0 steps to the previous preset and index 2 to the next, wrapping both ways. With no
// current preset (-1, or 9 which is past a five-entry library), next recalls 0 and previous
// recalls the last, 4. An empty library recalls nothing.
TEST_F(ControlInput, PresetArrows) {
    struct {
        int count, current, index;
        Calls want;
    } cases[] = {
        {5, -1, 2, {"recall 0"}}, {5, -1, 0, {"recall 4"}}, {5, 0, 0, {"recall 4"}}, {5, 4, 2, {"recall 0"}},
        {5, 2, 2, {"recall 3"}},  {5, 2, 0, {"recall 1"}},  {0, -1, 2, {}},          {0, -1, 0, {}},
        {5, 9, 2, {"recall 0"}},  // a current index past the library counts as none
    };
    for (const auto& c : cases) {
        EditorRig fresh;
        fresh.link.setPresets(std::vector<std::string>(static_cast<std::size_t>(c.count), "P"), c.current);
        fresh.ui.hitMap().add(Ctrl::Preset, {0, 0, 960, 600}, c.index);
        fresh.ui.onPress(10, 10, false);
        EXPECT_EQ(fresh.link.calls, c.want) << c.count << "/" << c.current << "/" << c.index;
    }
}

// Index 1 of the Preset entry opens the menu and a second press closes it.
TEST_F(ControlInput, PresetNameTogglesTheMenu) {
    rig_.link.setPresets({"A", "B"}, 0);
    click(Ctrl::Preset, 1);
    EXPECT_TRUE(rig_.ui.presetMenu().open);
    click(Ctrl::Preset, 1);
    EXPECT_FALSE(rig_.ui.presetMenu().open);
}

// Row 7 lies beyond the three presets, so it recalls nothing and the menu stays open. Row 2
// recalls and closes.
TEST_F(ControlInput, MenuRowRecallsAValidPresetAndCloses) {
    rig_.link.setPresets({"A", "B", "C"}, 0);
    click(Ctrl::Preset, 1);
    click(Ctrl::MenuRow, 7);
    EXPECT_TRUE(rig_.link.calls.empty());
    EXPECT_TRUE(rig_.ui.presetMenu().open);
    click(Ctrl::MenuRow, 2);
    EXPECT_EQ(rig_.link.calls, Calls{"recall 2"});
    EXPECT_FALSE(rig_.ui.presetMenu().open);
}

// Deleting takes two presses on the same row. A press on another row only moves the armed row
// there, and the second press on the armed row deletes it and disarms.
TEST_F(ControlInput, DeleteArmsThenDeletes) {
    rig_.link.setPresets({"A", "B", "C", "D", "E"}, 0);
    click(Ctrl::Preset, 1);
    click(Ctrl::MenuDelete, 3);
    EXPECT_EQ(rig_.ui.presetMenu().confirmDeleteRow, 3);
    click(Ctrl::MenuDelete, 4);
    EXPECT_EQ(rig_.ui.presetMenu().confirmDeleteRow, 4);
    EXPECT_TRUE(rig_.link.calls.empty());
    click(Ctrl::MenuDelete, 4);
    EXPECT_EQ(rig_.link.calls, Calls{"delete 4"});
    EXPECT_EQ(rig_.ui.presetMenu().confirmDeleteRow, -1);
}

// Save opens the menu with the name field active. The backdrop closes both and gives the window
// focus back once.
TEST_F(ControlInput, BackdropClosesTheMenu) {
    rig_.link.setPresets({"A"}, 0);
    click(Ctrl::Save);
    ASSERT_TRUE(rig_.ui.presetMenu().field.active);
    click(Ctrl::MenuBackdrop);
    EXPECT_FALSE(rig_.ui.presetMenu().open);
    EXPECT_FALSE(rig_.ui.presetMenu().field.active);
    EXPECT_EQ(rig_.window.releases, 1);
}

// ---- Preset-name flow ---------------------------------------------------------------------------

class PresetField : public ControlInput {
protected:
    // Preset 1, "Warm", is current, so a save field opens holding it.
    void SetUp() override { rig_.link.setPresets({"Init", "Warm", "Dark"}, 1); }
    void type(const char* s) { rig_.ui.onText(text(s)); }
};

// The save field opens in save-as mode with the current name all selected, anchor 0 and caret 4,
// and grabs the window focus once.
TEST_F(PresetField, SaveStartsWithTheCurrentNameSelected) {
    click(Ctrl::Save);
    const auto& m = rig_.ui.presetMenu();
    EXPECT_TRUE(m.open);
    EXPECT_TRUE(m.saveAs);
    EXPECT_TRUE(m.field.active);
    EXPECT_EQ(m.field.text, "Warm");
    EXPECT_EQ(m.field.anchor, 0);
    EXPECT_EQ(m.field.caret, 4);
    EXPECT_EQ(rig_.window.grabs, 1);

    rig_.link.setPresets({"Init"}, -1);
    // A fresh rig whose link was given no presets opens the save field empty.
    EditorRig none;
    none.ui.hitMap().add(Ctrl::Save, {0, 0, 960, 600});
    none.ui.onPress(10, 10, false);
    EXPECT_EQ(none.ui.presetMenu().field.text, "");
}

// "W" replaces the selection and backspace removes the following "a", so the field ends as "Warm
// ". The saved name is trimmed to "Warm". The menu stays open with the field closed and focus
// released once.
TEST_F(PresetField, SubmittingANameSavesAndKeepsTheMenuOpen) {
    click(Ctrl::Save);
    type("W");
    type("a");
    rig_.ui.onKey(key(PUGL_KEY_BACKSPACE));
    type("arm ");
    EXPECT_TRUE(rig_.ui.onKey(key('\r')));
    EXPECT_EQ(rig_.link.calls, Calls{"save Warm"});
    const auto& m = rig_.ui.presetMenu();
    EXPECT_TRUE(m.open);
    EXPECT_FALSE(m.field.active);
    EXPECT_FALSE(m.saveAs);
    EXPECT_EQ(rig_.window.releases, 1);
}

// A field holding only a space and a tab submits nothing on Enter ('\n') and stays active.
TEST_F(PresetField, OnlySpacesSubmitNothing) {
    click(Ctrl::Save);
    type(" ");
    type("\t");
    rig_.ui.onKey(key('\n'));
    EXPECT_TRUE(rig_.link.calls.empty());
    EXPECT_TRUE(rig_.ui.presetMenu().field.active);
}

// When the link's queue refuses the save, the field and save-as mode stay, so a second Enter can
// succeed with the same text.
TEST_F(PresetField, AFullQueueKeepsTheFieldOpen) {
    click(Ctrl::Save);
    type("Late");
    rig_.link.queueAccepts = false;
    rig_.ui.onKey(key('\r'));
    EXPECT_TRUE(rig_.ui.presetMenu().field.active);
    EXPECT_TRUE(rig_.ui.presetMenu().saveAs);
    rig_.link.queueAccepts = true;
    rig_.ui.onKey(key('\r'));
    EXPECT_EQ(rig_.link.calls, Calls{"save Late"});
}

// Opening rename on row 2 disarms the earlier delete on row 0 and fills the field with "Dark" all
// selected, so typing replaces it. A commit clears renameRow, and row 3 does not exist, so no
// field opens.
TEST_F(PresetField, RenameARow) {
    click(Ctrl::Preset, 1);
    click(Ctrl::MenuDelete, 0);
    click(Ctrl::MenuRename, 2);
    const auto& m = rig_.ui.presetMenu();
    EXPECT_EQ(m.renameRow, 2);
    EXPECT_FALSE(m.saveAs);
    EXPECT_EQ(m.confirmDeleteRow, -1);
    EXPECT_EQ(m.field.text, "Dark");
    type("Darker");
    rig_.ui.onKey(key('\r'));
    EXPECT_EQ(rig_.link.calls, Calls{"rename 2 Darker"});
    EXPECT_EQ(rig_.ui.presetMenu().renameRow, -1);

    click(Ctrl::MenuRename, 3);  // no such row
    EXPECT_FALSE(rig_.ui.presetMenu().field.active);
}

// Each case starts from "Warm" all selected (anchor 0, caret 4). Unlike the track-name field, this
// field consumes Up, Tab and Ctrl+S without changing anything.
TEST_F(PresetField, Keys) {
    struct {
        const char* what;
        PuglKeyEvent event;
        bool used;
        std::string wantText;
        int wantCaret, wantAnchor;
    } cases[] = {
        {"backspace erases the selection", key(PUGL_KEY_BACKSPACE), true, "", 0, 0},
        {"home", key(PUGL_KEY_HOME), true, "Warm", 0, 0},
        {"shift+home keeps the anchor", key(PUGL_KEY_HOME, PUGL_MOD_SHIFT), true, "Warm", 0, 0},
        {"end", key(PUGL_KEY_END), true, "Warm", 4, 4},
        {"left collapses", key(PUGL_KEY_LEFT), true, "Warm", 0, 0},
        {"right collapses", key(PUGL_KEY_RIGHT), true, "Warm", 4, 4},
        {"delete", key(PUGL_KEY_DELETE), true, "", 0, 0},
        {"ctrl+A", key('A', PUGL_MOD_CTRL), true, "Warm", 4, 0},
        {"up is used and does nothing", key(PUGL_KEY_UP), true, "Warm", 4, 0},
        {"tab is used and does nothing", key('\t'), true, "Warm", 4, 0},
        {"ctrl+s is used and does nothing", key('s', PUGL_MOD_CTRL), true, "Warm", 4, 0},
    };
    for (const auto& c : cases) {
        EditorRig fresh;
        fresh.link.setPresets({"Init", "Warm"}, 1);
        fresh.ui.hitMap().add(Ctrl::Save, {0, 0, 960, 600});
        fresh.ui.onPress(10, 10, false);
        EXPECT_EQ(fresh.ui.onKey(c.event), c.used) << c.what;
        const auto& f = fresh.ui.presetMenu().field;
        EXPECT_EQ(f.text, c.wantText) << c.what;
        EXPECT_EQ(f.caret, c.wantCaret) << c.what;
        EXPECT_EQ(f.anchor, c.wantAnchor) << c.what;
    }
}

// Escape closes the whole menu, discards the typed name, records no link call and releases focus
// once.
TEST_F(PresetField, EscapeClosesTheMenuAndDiscardsTheName) {
    click(Ctrl::Save);
    type("Gone");
    EXPECT_TRUE(rig_.ui.onKey(key(PUGL_KEY_ESCAPE)));
    EXPECT_FALSE(rig_.ui.presetMenu().open);
    EXPECT_TRUE(rig_.ui.presetMenu().field.text.empty());
    EXPECT_TRUE(rig_.link.calls.empty());
    EXPECT_EQ(rig_.window.releases, 1);
}

// With the menu open but no field, only Escape is consumed and typed text is ignored. No release
// happens because focus was never grabbed.
TEST_F(PresetField, OpenMenuWithoutFieldUsesOnlyEscape) {
    click(Ctrl::Preset, 1);
    EXPECT_FALSE(rig_.ui.onKey(key('a')));
    EXPECT_FALSE(rig_.ui.onKey(key('\r')));
    type("x");
    EXPECT_TRUE(rig_.ui.presetMenu().field.text.empty());
    EXPECT_TRUE(rig_.ui.onKey(key(PUGL_KEY_ESCAPE)));
    EXPECT_FALSE(rig_.ui.presetMenu().open);
    EXPECT_EQ(rig_.window.releases, 0) << "the field never had the focus";
}

// Pressing the preset name while the save field is active closes the menu and the field and
// releases focus once.
TEST_F(PresetField, NameToggleDeactivatesTheField) {
    click(Ctrl::Save);
    click(Ctrl::Preset, 1);
    EXPECT_FALSE(rig_.ui.presetMenu().open);
    EXPECT_FALSE(rig_.ui.presetMenu().field.active);
    EXPECT_EQ(rig_.window.releases, 1);
}

// ---- Track-name flow ----------------------------------------------------------------------------

class TrackNameField : public ::testing::Test {
protected:
    // The Mix knob sits at design x 300..360, and the track-name entry with index 1 covers x
    // 100..300, y 100..120.
    void SetUp() override {
        rig_.link.setName("Track 3");
        rig_.ui.hitMap().addKnob(Ctrl::Mix, {300, 0, 60, 60}, 0, 1);
        rig_.ui.hitMap().add(Ctrl::TrackName, {100, 100, 200, 20}, 1);
    }
    // y = 110 lies inside the name box, so any x from 100 up to 300 hits it.
    void clickName(float x = 150) { rig_.ui.onPress(x, 110, false); }
    void type(const char* s) { rig_.ui.onText(text(s)); }
    EditorRig rig_;
};

// A click opens the field with the shown name all selected, caret 7 being the length of "Track 3".
// prepareFrame copies the field's text, caret and visibility into the panel state.
TEST_F(TrackNameField, ClickStartsWithTheShownNameSelected) {
    clickName();
    const auto& e = rig_.ui.nameEdit();
    EXPECT_TRUE(e.active);
    EXPECT_EQ(e.text, "Track 3");
    EXPECT_EQ(e.anchor, 0);
    EXPECT_EQ(e.caret, 7);
    EXPECT_EQ(rig_.window.grabs, 1);
    auto s = std::make_unique<PanelState>();
    rig_.ui.prepareFrame(*s);
    EXPECT_TRUE(s->nameEditing);
    EXPECT_EQ(s->nameText, "Track 3");
    EXPECT_EQ(s->nameCaret, 7);
    EXPECT_TRUE(s->nameCaretOn);
}

// With text measurable, a click on the index-1 entry puts the caret at the nearest byte boundary,
// (x - 100) / 10 rounded, clamped to the text. For example, 124 gives 2.4 and then 2, 136 gives
// 3.6 and then 4, and 299 clamps to 7.
TEST_F(TrackNameField, ClickPlacesTheCaretWhenTextCanBeMeasured) {
    rig_.window.hasContext = true;  // 10 units per byte
    struct {
        float x;
        int opening, placed;
    } cases[] = {{100, 0, 0}, {104, 0, 0}, {124, 2, 2}, {136, 4, 4}, {174, 7, 7}, {299, 7, 7}};
    for (const auto& c : cases) {
        // endNameEdit(false) closes the field without a commit; the empty call log at the end of
        // the Keys test relies on this.
        rig_.ui.endNameEdit(false);
        clickName(c.x);
        EXPECT_EQ(rig_.ui.nameEdit().caret, c.opening) << c.x;
        EXPECT_EQ(rig_.ui.nameEdit().anchor, c.opening) << c.x;
        clickName(c.x);  // a click in the active field places the caret, collapsing the selection
        EXPECT_EQ(rig_.ui.nameEdit().caret, c.placed) << c.x;
        EXPECT_FALSE(rig_.ui.nameEdit().hasSelection()) << c.x;
    }
    // The name-box entry (index 0) opens with all selected even with a context.
    rig_.ui.endNameEdit(false);
    // An index-0 entry always opens with the whole name selected, even when text can be measured.
    rig_.ui.hitMap().add(Ctrl::TrackName, {0, 200, 50, 20}, 0);
    rig_.ui.onPress(10, 210, false);
    EXPECT_EQ(rig_.ui.nameEdit().anchor, 0);
    EXPECT_EQ(rig_.ui.nameEdit().caret, 7);
}

// Committed names are trimmed, so "  Vox " commits as custom "Vox". A name equal to the host's, or
// an empty one, commits as the host name.
TEST_F(TrackNameField, EnterCommits) {
    struct {
        const char* what;
        const char* typed;
        const char* want;
    } cases[] = {
        {"a new name", "  Vox ", "name custom Vox"},
        {"the host's name", "Track 3", "name host Track 3"},
        {"an empty field", " ", "name host Track 3"},
    };
    for (const auto& c : cases) {
        rig_.link.clearCalls();
        clickName();
        type(c.typed);
        EXPECT_TRUE(rig_.ui.onKey(key('\r'))) << c.what;
        EXPECT_EQ(rig_.link.calls, Calls{c.want}) << c.what;
        EXPECT_FALSE(rig_.ui.nameEdit().active) << c.what;
        EXPECT_TRUE(rig_.ui.nameEdit().text.empty()) << c.what;
    }
    // Each of the three commits released the focus once.
    EXPECT_EQ(rig_.window.releases, 3);
}

// With an empty host name the field opens on the default name, and committing an emptied field
// sends that default as the host name.
TEST_F(TrackNameField, EmptyHostNameFallsBackToTheDefault) {
    rig_.link.setName("");
    clickName();
    EXPECT_EQ(rig_.ui.nameEdit().text, "Pelmor");
    rig_.ui.onKey(key(PUGL_KEY_BACKSPACE));
    rig_.ui.onKey(key('\n'));
    EXPECT_EQ(rig_.link.calls, Calls{"name host Pelmor"});
}

TEST_F(TrackNameField, EscapeDiscards) {
    clickName();
    type("Nope");
    EXPECT_TRUE(rig_.ui.onKey(key(PUGL_KEY_ESCAPE)));
    EXPECT_TRUE(rig_.link.calls.empty());
    EXPECT_FALSE(rig_.ui.nameEdit().active);
    EXPECT_EQ(rig_.window.releases, 1);
}

// Losing focus commits the typed name the same way Enter does.
TEST_F(TrackNameField, FocusOutCommits) {
    clickName();
    type("Keys");
    rig_.ui.onFocusOut();
    EXPECT_EQ(rig_.link.calls, Calls{"name custom Keys"});
}

// A press on a knob first commits the open name and then begins the knob's gesture, so the name
// call comes before "begin 11".
TEST_F(TrackNameField, ClickOnAKnobCommitsThenDrags) {
    clickName();
    type("Pad");
    rig_.ui.onPress(330, 30, false);
    ASSERT_GE(rig_.link.calls.size(), 2u);
    EXPECT_EQ(rig_.link.calls[0], "name custom Pad");
    EXPECT_EQ(rig_.link.calls[1], "begin 11");
    EXPECT_TRUE(rig_.ui.dragging());
    EXPECT_FALSE(rig_.ui.nameEdit().active);
}

// When the queue refuses the commit, the field stays active with the typed text, and a later Enter
// sends it.
TEST_F(TrackNameField, AFullQueueKeepsTheNameBeingTyped) {
    clickName();
    type("Lost?");
    rig_.link.queueAccepts = false;
    rig_.ui.onKey(key('\r'));
    EXPECT_TRUE(rig_.ui.nameEdit().active);
    EXPECT_EQ(rig_.ui.nameEdit().text, "Lost?");
    rig_.link.queueAccepts = true;
    rig_.ui.onKey(key('\r'));
    EXPECT_EQ(rig_.link.calls, Calls{"name custom Lost?"});
}

// Only editing and caret keys plus Ctrl+A are consumed. Printable keys are consumed but leave the
// text alone, because the characters arrive later as text events. Ctrl+C, Alt+X, Up, Tab and F1
// pass through.
TEST_F(TrackNameField, Keys) {
    // The field holds "Track 3", all selected, when each key comes.
    struct {
        const char* what;
        PuglKeyEvent event;
        bool used;
        std::string wantText;
        int wantCaret, wantAnchor;
    } cases[] = {
        {"backspace", key(PUGL_KEY_BACKSPACE), true, "", 0, 0},
        {"delete", key(PUGL_KEY_DELETE), true, "", 0, 0},
        {"ctrl+delete", key(PUGL_KEY_DELETE, PUGL_MOD_CTRL), true, "", 0, 0},
        {"home", key(PUGL_KEY_HOME), true, "Track 3", 0, 0},
        {"shift+home", key(PUGL_KEY_HOME, PUGL_MOD_SHIFT), true, "Track 3", 0, 0},
        {"end", key(PUGL_KEY_END), true, "Track 3", 7, 7},
        {"shift+end keeps the anchor", key(PUGL_KEY_END, PUGL_MOD_SHIFT), true, "Track 3", 7, 0},
        {"left collapses left", key(PUGL_KEY_LEFT), true, "Track 3", 0, 0},
        {"shift+left", key(PUGL_KEY_LEFT, PUGL_MOD_SHIFT), true, "Track 3", 6, 0},
        {"right collapses right", key(PUGL_KEY_RIGHT), true, "Track 3", 7, 7},
        {"ctrl+a", key('a', PUGL_MOD_CTRL), true, "Track 3", 7, 0},
        {"ctrl+A", key('A', PUGL_MOD_CTRL | PUGL_MOD_SHIFT), true, "Track 3", 7, 0},
        {"ctrl+c is not used", key('c', PUGL_MOD_CTRL), false, "Track 3", 7, 0},
        {"alt+x is not used", key('x', PUGL_MOD_ALT), false, "Track 3", 7, 0},
        {"up is not used", key(PUGL_KEY_UP), false, "Track 3", 7, 0},
        {"tab is not used", key('\t'), false, "Track 3", 7, 0},
        {"F1 is not used", key(PUGL_KEY_F1), false, "Track 3", 7, 0},
        {"a letter waits for its text", key('q'), true, "Track 3", 7, 0},
        {"space waits for its text", key(' '), true, "Track 3", 7, 0},
        {"a non-Latin key waits for its text", key(0x00DF), true, "Track 3", 7, 0},
    };
    for (const auto& c : cases) {
        rig_.ui.endNameEdit(false);
        clickName();
        EXPECT_EQ(rig_.ui.onKey(c.event), c.used) << c.what;
        const auto& e = rig_.ui.nameEdit();
        EXPECT_TRUE(e.active) << c.what;
        EXPECT_EQ(e.text, c.wantText) << c.what;
        EXPECT_EQ(e.caret, c.wantCaret) << c.what;
        EXPECT_EQ(e.anchor, c.wantAnchor) << c.what;
    }
    EXPECT_TRUE(rig_.link.calls.empty());
}

// With no field open no key is consumed, including Escape and Enter, and text neither opens a
// field nor reaches the link.
TEST_F(TrackNameField, KeysAndTextGoNowhereWithoutAField) {
    EXPECT_FALSE(rig_.ui.onKey(key('a')));
    EXPECT_FALSE(rig_.ui.onKey(key(PUGL_KEY_ESCAPE)));
    EXPECT_FALSE(rig_.ui.onKey(key('\r')));
    rig_.ui.onText(text("x"));
    EXPECT_FALSE(rig_.ui.nameEdit().active);
    EXPECT_TRUE(rig_.link.calls.empty());
}

// The field holds at most 39 bytes and never splits a character. After 38 bytes, the two-byte
// character would make 40 and is dropped whole, "y" makes 39, and "z" is dropped.
TEST_F(TrackNameField, TextFillsUpTo39Bytes) {
    clickName();
    rig_.ui.onKey(key(PUGL_KEY_BACKSPACE));
    for (int i = 0; i < 38; ++i) type("x");
    type("\xC3\x9F");  // two bytes do not fit
    EXPECT_EQ(rig_.ui.nameEdit().text.size(), 38u);
    type("y");
    type("z");
    EXPECT_EQ(rig_.ui.nameEdit().text, std::string(38, 'x') + "y");
}

// A text event that fills all eight bytes with no terminator is still read as eight characters.
TEST_F(TrackNameField, TextOfEightBytesWithoutTerminator) {
    clickName();
    PuglTextEvent e{};
    std::memcpy(e.string, "abcdefgh", 8);
    rig_.ui.onText(e);
    EXPECT_EQ(rig_.ui.nameEdit().text, "abcdefgh");
}

// Closing the editor drops the edit without a commit and releases focus once.
TEST_F(TrackNameField, CloseDropsTheEditAndGivesFocusBack) {
    clickName();
    type("Half");
    rig_.ui.onClose();
    EXPECT_FALSE(rig_.ui.nameEdit().active);
    EXPECT_TRUE(rig_.link.calls.empty());
    EXPECT_EQ(rig_.window.releases, 1);
}

// Over 64 frames about half show the caret off; the check accepts 30 to 34.
TEST_F(TrackNameField, CaretBlinksWhileEditing) {
    clickName();
    rig_.ui.onKey(key(PUGL_KEY_END));
    int off = 0;
    for (int i = 0; i < 64; ++i) {
        auto s = std::make_unique<PanelState>();
        rig_.ui.prepareFrame(*s);
        off += s->nameCaretOn ? 0 : 1;
    }
    EXPECT_NEAR(off, 32, 2);
}

}  // namespace
