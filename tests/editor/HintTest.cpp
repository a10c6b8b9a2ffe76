// The status line's hints: every control's title and text, with the instance counts, plurals and
// the delta warning filled in.

#include <gtest/gtest.h>

#include <string>

#include "pmui/Hints.h"

namespace {

using pmui::Ctrl;
using pmui::PanelState;

// The two strings controlHint writes through its reference parameters, kept together so one call's
// result can be compared and passed around.
struct Hint {
    std::string title;
    std::string text;
};

// Builds a PanelState with the instance count, both delta flags and the editor scale set, then
// asks controlHint for the hint of one control. Defaults give the plain case: no delta, scale 1.0.
Hint hintFor(Ctrl ctrl, int instances, bool delta = false, bool allDelta = false, float scale = 1.0f) {
    PanelState s;
    s.instanceCount = instances;
    s.delta = delta;
    s.allDelta = allDelta;
    s.uiScale = scale;
    // Both outputs start as "stale", so a controlHint that left either string untouched fails the
    // comparisons instead of passing on an empty or default value.
    Hint h{"stale", "stale"};
    pmui::controlHint(ctrl, s, h.title, h.text);
    return h;
}

// Expected hint for one control. A null two or three means the text does not depend on the
// instance count, and the test then expects the one-instance text again.
struct Case {
    Ctrl ctrl;
    const char* title;
    const char* one;    // the text with one instance
    const char* two;    // with two instances: a plural, and a single other
    const char* three;  // with three instances
};

// The expected texts, verbatim. Counts appear in two forms: "all N channel(s)" uses N itself,
// singular at 1; "the other N" uses N minus one. With three instances that gives "all 3 channels"
// and "the other 2"; with one, "all 1 channel" and "the other 0". Resize shows 100 % because
// hintFor's default scale is 1.0.
const Case kCases[] = {
    {Ctrl::Sag, "Sag",
     "How far the shared supply is allowed to give way. Global: all 1 channel dip together. Past 0.70 it stops "
     "being a mixing tool and becomes an effect.",
     "How far the shared supply is allowed to give way. Global: all 2 channels dip together. Past 0.70 it stops "
     "being a mixing tool and becomes an effect.",
     "How far the shared supply is allowed to give way. Global: all 3 channels dip together. Past 0.70 it stops "
     "being a mixing tool and becomes an effect."},
    {Ctrl::Drift, "Drift",
     "One shared time base, so all 1 channel waver together. The character sets the default - only reel turns it "
     "on - but it stays adjustable everywhere.",
     "One shared time base, so all 2 channels waver together. The character sets the default - only reel turns it "
     "on - but it stays adjustable everywhere.",
     "One shared time base, so all 3 channels waver together. The character sets the default - only reel turns it "
     "on - but it stays adjustable everywhere."},
    {Ctrl::MachineDrive, "Machine drive",
     "How hard the machine itself is set up, on top of each track's own amount. It scales every track "
     "proportionally, so it cannot flatten the balance you have built.",
     nullptr, nullptr},
    {Ctrl::Character, "Character",
     "What the machine is made of. It belongs to the MACHINE, not to this track - every instance changes with it.",
     nullptr, nullptr},
    {Ctrl::Advanced, "Advanced",
     "What the machine is made of. It sits at machine level, not track level - and trim is never editable.", nullptr,
     nullptr},
    {Ctrl::Quality, "Quality",
     "Oversampling. A saturator makes harmonics above Nyquist; without it they fold straight back down as "
     "aliasing.",
     nullptr, nullptr},
    {Ctrl::Drive, "Drive",
     "How hard this track pushes into the machine. The only amount that is per track - the character is shared.",
     nullptr, nullptr},
    {Ctrl::Mix, "Mix",
     "Dry/wet blend for this track. An OUTPUT blend only: the channel still hits the machine at full drive, so a "
     "track at 0 % keeps loading the rail and still makes the other 0 dip.",
     "Dry/wet blend for this track. An OUTPUT blend only: the channel still hits the machine at full drive, so a "
     "track at 0 % keeps loading the rail and still makes the other 1 dip.",
     "Dry/wet blend for this track. An OUTPUT blend only: the channel still hits the machine at full drive, so a "
     "track at 0 % keeps loading the rail and still makes the other 2 dip."},
    {Ctrl::Out, "Out",
     "Output trim for this track, after the machine. Level-match by hand - Pelmor never rides your gain for you.",
     nullptr, nullptr},
    {Ctrl::Anchor, "Anchor",
     "An anchored channel keeps loading the supply - it still makes the other 0 dip - but it does not sag itself.",
     "An anchored channel keeps loading the supply - it still makes the other 1 dip - but it does not sag itself.",
     "An anchored channel keeps loading the supply - it still makes the other 2 dip - but it does not sag itself."},
    {Ctrl::TrackName, "Track name",
     "Pelmor takes the name the DAW gives the track. Rename it here if the host's name is unhelpful - clear the "
     "field to fall back to the DAW's.",
     nullptr, nullptr},
    {Ctrl::Rail, "The rail",
     "The shared supply, over 12 dB. It is FULL at rest and thins as the 1 channel pull on it together.",
     "The shared supply, over 12 dB. It is FULL at rest and thins as the 2 channels pull on it together.",
     "The shared supply, over 12 dB. It is FULL at rest and thins as the 3 channels pull on it together."},
    {Ctrl::Load, "The load",
     "Everyone's demand, with this track's share in the lighter tone. This is where you see your own track dip "
     "because of the others.",
     nullptr, nullptr},
    {Ctrl::Preset, "Preset",
     "A preset carries the machine only - character, advanced, sag, drift. It never touches drive or anchor, so "
     "recalling one cannot flatten your balance.",
     nullptr, nullptr},
    {Ctrl::Compare, "Compare",
     "Two live slots. Switching stores the settings you are leaving and recalls the other side - it covers the "
     "whole machine plus every track's drive, mix, out and anchor.",
     nullptr, nullptr},
    {Ctrl::Undo, "Undo",
     "Machine-wide: it steps back changes made to any instance, not just this one. A single move on SAG touches "
     "them all, so the host's own undo could not do this.",
     nullptr, nullptr},
    {Ctrl::Redo, "Redo", "Steps forward again.", nullptr, nullptr},
    {Ctrl::Bypass, "Bypass",
     "Top half: this track only. Bottom half: all 1 at once, without touching anybody's switch - turn it off and "
     "each track goes back to its own. Either way the channel keeps loading the shared rail, so the other 0 sound "
     "the same while you compare.",
     "Top half: this track only. Bottom half: all 2 at once, without touching anybody's switch - turn it off and "
     "each track goes back to its own. Either way the channel keeps loading the shared rail, so the other 1 sound "
     "the same while you compare.",
     "Top half: this track only. Bottom half: all 3 at once, without touching anybody's switch - turn it off and "
     "each track goes back to its own. Either way the channel keeps loading the shared rail, so the other 2 sound "
     "the same while you compare."},
    {Ctrl::Match, "Level match",
     "Makes bypass compare at equal loudness, so you judge what the machine does to the sound and not how much "
     "louder it made it. On by default - an unmatched A/B mostly proves you added gain. Top half: this track. "
     "Bottom half: all 1, which is what makes a whole-machine bypass an honest comparison.",
     "Makes bypass compare at equal loudness, so you judge what the machine does to the sound and not how much "
     "louder it made it. On by default - an unmatched A/B mostly proves you added gain. Top half: this track. "
     "Bottom half: all 2, which is what makes a whole-machine bypass an honest comparison.",
     "Makes bypass compare at equal loudness, so you judge what the machine does to the sound and not how much "
     "louder it made it. On by default - an unmatched A/B mostly proves you added gain. Top half: this track. "
     "Bottom half: all 3, which is what makes a whole-machine bypass an honest comparison."},
    {Ctrl::Delta, "Delta",
     "Hear only what the machine adds. Top half: this track. Bottom half: all 1, which is how you hear what the "
     "machine is doing to the desk as a whole. A monitoring mode, not an effect - leave it on and you will render "
     "the difference instead of the mix.",
     "Hear only what the machine adds. Top half: this track. Bottom half: all 2, which is how you hear what the "
     "machine is doing to the desk as a whole. A monitoring mode, not an effect - leave it on and you will render "
     "the difference instead of the mix.",
     "Hear only what the machine adds. Top half: this track. Bottom half: all 3, which is how you hear what the "
     "machine is doing to the desk as a whole. A monitoring mode, not an effect - leave it on and you will render "
     "the difference instead of the mix."},
    {Ctrl::Resize, "Resize", "Drag to resize the window - currently 100 %.", nullptr, nullptr},
};

// Every entry of kCases is checked at one, two and three instances, with the title required to
// stay the same at every count.
TEST(ControlHint, EveryControlAtOneTwoAndThreeInstances) {
    for (const Case& c : kCases) {
        // Tags any failure inside the loop with the control's title, since Ctrl itself does not
        // print.
        SCOPED_TRACE(c.title);
        const Hint one = hintFor(c.ctrl, 1);
        EXPECT_EQ(one.title, c.title);
        EXPECT_EQ(one.text, c.one);
        const Hint two = hintFor(c.ctrl, 2);
        EXPECT_EQ(two.title, c.title);
        // Count-independent hints fall back to the one-instance text.
        EXPECT_EQ(two.text, c.two ? c.two : c.one);
        const Hint three = hintFor(c.ctrl, 3);
        EXPECT_EQ(three.title, c.title);
        EXPECT_EQ(three.text, c.three ? c.three : c.one);
        // A control's own hint stays while delta is on: only the idle hint turns into the warning.
        const Hint delta = hintFor(c.ctrl, 3, true, true);
        // Delta on for this track and for all instances at once still leaves the control's own
        // title and three-instance text unchanged. The warning only replaces the idle hint, as
        // IdleHintWarnsWhileDeltaIsOn shows.
        EXPECT_EQ(delta.title, c.title);
        EXPECT_EQ(delta.text, three.text);
    }
}

// Controls listed here have no hint of their own. They get the idle hint, titled "Pelmor", which
// names the channel count and uses the singular "channel" at one.
TEST(ControlHint, ControlsWithoutAHintGetTheIdleHint) {
    const Ctrl idle[] = {Ctrl::None,         Ctrl::AdvKnob, Ctrl::ParkChip,   Ctrl::Save,       Ctrl::BackToTrack,
                         Ctrl::MenuBackdrop, Ctrl::MenuRow, Ctrl::MenuRename, Ctrl::MenuDelete, Ctrl::MenuField};
    for (Ctrl c : idle) {
        // Ctrl is cast to int so SCOPED_TRACE can print it.
        SCOPED_TRACE(static_cast<int>(c));
        const Hint one = hintFor(c, 1);
        EXPECT_EQ(one.title, "Pelmor");
        EXPECT_EQ(one.text, "One machine, 1 channel. Hover a control to see what it does.");
        const Hint two = hintFor(c, 2);
        EXPECT_EQ(two.text, "One machine, 2 channels. Hover a control to see what it does.");
        const Hint three = hintFor(c, 3);
        EXPECT_EQ(three.text, "One machine, 3 channels. Hover a control to see what it does.");
    }
}

// Shared under the user's own segment name (another user's object holds the usual one): the idle
// hint says so, and delta's warning still comes first.
TEST(ControlHint, IdleHintTellsWhenTheMachineIsSharedUnderThisUsersOwnName) {
    // personalSegment set with delta off: the idle text gains a clause after the count. The resize
    // scale and delta flags keep their PanelState defaults.
    PanelState s;
    s.instanceCount = 2;
    s.personalSegment = true;
    std::string title, text;
    pmui::controlHint(Ctrl::None, s, title, text);
    EXPECT_EQ(title, "Pelmor");
    EXPECT_EQ(text,
              "One machine, 2 channels, under a name of this user's own: another user's file holds the shared name. "
              "Hover a control to see what it does.");
    // Same state with delta on: the title becomes "Delta", so the warning outranks the
    // personal-segment clause. Only the title is checked here.
    s.delta = true;
    pmui::controlHint(Ctrl::None, s, title, text);
    EXPECT_EQ(title, "Delta");
}

// Three flag combinations for the idle hint under delta. Own-only gives the short warning. Any
// case with all set gets the "Every instance" prefix, and own plus all reads exactly like all
// alone.
TEST(ControlHint, IdleHintWarnsWhileDeltaIsOn) {
    struct DeltaCase {
        bool own, all;
        const char* text;
    };
    const DeltaCase cases[] = {
        {true, false, "You are hearing ONLY what the machine adds. Turn it off before you render."},
        {false, true,
         "Every instance is in delta. You are hearing ONLY what the machine adds. Turn it off before you render."},
        {true, true,
         "Every instance is in delta. You are hearing ONLY what the machine adds. Turn it off before you render."},
    };
    for (const DeltaCase& c : cases) {
        // One pure idle value and two controls from the no-hint list, so the warning shows up
        // wherever the idle hint would.
        for (Ctrl ctrl : {Ctrl::None, Ctrl::Save, Ctrl::ParkChip}) {
            const Hint h = hintFor(ctrl, 3, c.own, c.all);
            EXPECT_EQ(h.title, "Delta");
            EXPECT_EQ(h.text, c.text);
        }
    }
}

// A count of 0 or -4 must read like one instance. For Bypass that means "all 1" and "the other 0";
// for the idle hint, "1 channel" in the singular.
TEST(ControlHint, InstanceCountBelowOneCountsAsOne) {
    for (int n : {0, -4}) {
        EXPECT_EQ(hintFor(Ctrl::Bypass, n).text, hintFor(Ctrl::Bypass, 1).text);
        EXPECT_EQ(hintFor(Ctrl::None, n).text, "One machine, 1 channel. Hover a control to see what it does.");
    }
}

// The resize hint shows uiScale as a whole percentage rounded to nearest. 0.704 gives 70.4, shown
// as 70; 0.706 gives 70.6, shown as 71, which truncation would miss. 1.25 and 3.2 check values
// away from 100.
TEST(ControlHint, ResizeNamesTheEditorScaleRounded) {
    struct ScaleCase {
        float scale;
        const char* text;
    };
    const ScaleCase cases[] = {
        {1.25f, "Drag to resize the window - currently 125 %."},
        {0.704f, "Drag to resize the window - currently 70 %."},
        {0.706f, "Drag to resize the window - currently 71 %."},
        {3.2f, "Drag to resize the window - currently 320 %."},
    };
    // Each scale is checked with one instance and delta off, so only the percentage varies.
    for (const ScaleCase& c : cases) EXPECT_EQ(hintFor(Ctrl::Resize, 1, false, false, c.scale).text, c.text);
}

}  // namespace
