// What the panel draws, read through the draw recorder rather than pixels: texts, their colours
// and the shapes that carry meaning (greyed bands, the hot rail, the armed Delete, the fields).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "FakeEditorLink.h"
#include "PanelTestKit.h"
#include "pmui/PresetMenu.h"

namespace {

using namespace paneltest;

// The colour of the one text drawn at (x, y).
NVGcolor colourAt(const PanelFrame& f, float x, float y) {
    // Looks for exactly one text recorded at these exact coordinates; exact float comparison works
    // because the expected positions are the fixed ones the panel uses. With no match, the count
    // check fails and a zeroed colour is returned instead of dereferencing null.
    const pmui::DrawnText* found = nullptr;
    int count = 0;
    for (const auto& t : f.log.texts) {
        if (t.x == x && t.y == y) {
            found = &t;
            ++count;
        }
    }
    EXPECT_EQ(count, 1) << x << "," << y;
    return found ? found->color : NVGcolor{};
}

// The header draws the save problem in capitals, so the expected text is built the same way; the
// unsigned char cast keeps toupper off negative values.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Reads the colour of the text that findText returns for s; a missing text fails here and yields a
// zeroed colour.
NVGcolor colourOf(const PanelFrame& f, const std::string& s) {
    const pmui::DrawnText* t = f.log.findText(s);
    EXPECT_NE(t, nullptr) << s;
    return t ? t->color : NVGcolor{};
}

// ---- Machine band ------------------------------------------------------------------------------------

TEST(PanelDraw, TitleRunsAndSagNoteFollowTheInstanceCount) {
    // For each count the title line at y 71 must be drawn as exactly four runs in this order, and
    // the sag note must name the same count, with the singular "channel" at 1.
    struct Case {
        int instances;
        bool full;
        const char* count;
        const char* tail;
        const char* sagNote;
    };
    const Case cases[] = {
        {1, false, "1 instance", " on the rail \xC2\xB7 load another and it shares this same machine", "all 1 channel"},
        {2, false, "2 instances", " on the rail \xC2\xB7 anything you change here moves them all", "all 2 channels"},
        {12, false, "12 instances", " on the rail \xC2\xB7 anything you change here moves them all", "all 12 channels"},
        // An instance left out of a full machine: not "load another", not "moves them all".
        {64, true, "64 instances", " on the rail \xC2\xB7 the machine is full: this track joins when a place frees",
         "all 64 channels"},
    };
    PanelFrame f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instances);
        PanelState s = defaultState();
        s.instanceCount = c.instances;
        s.machineFull = c.full;
        f.draw(s);
        std::vector<std::string> runs;
        float right = 0.0f;
        // Every run on y 71 is collected, and the line's right end is the largest left plus width
        // among them.
        for (const auto& t : f.log.texts) {
            if (t.y != 71) continue;
            runs.push_back(t.text);
            right = std::max(right, t.left + t.width);
        }
        // A right end past 300 shows that the runs carry measured widths rather than zero.
        EXPECT_GT(right, 300.0f) << "widths are measured";
        // 946 is the same right edge the advanced rail ends at (561 + 385).
        EXPECT_LE(right, 946.0f) << "the title line stays inside the panel";
        EXPECT_EQ(runs, (std::vector<std::string>{"THE MACHINE", "global \xE2\x80\x94 ", c.count, c.tail}));
        EXPECT_TRUE(f.drew(c.sagNote));
    }
}

// 0.70 is the last ordinary value and 0.71 the first extreme one; when extreme, the "extreme
// range" note replaces the "all 1 channel" sag note.
TEST(PanelDraw, SagPastSevenTenthsIsExtreme) {
    struct Case {
        float sag;
        const char* value;
        bool extreme;
    };
    PanelFrame f;
    for (const Case& c : {Case{0.70f, "0.70", false}, Case{0.71f, "0.71", true}, Case{1.0f, "1.00", true}}) {
        PanelState s = defaultState();
        s.sag = c.sag;
        f.draw(s);
        EXPECT_TRUE(f.drew(c.value)) << c.sag;
        EXPECT_EQ(f.drew("extreme range"), c.extreme) << c.sag;
        EXPECT_EQ(f.drew("all 1 channel"), !c.extreme) << c.sag;
    }
}

// CUSTOM has three looks: 0.34 alpha with no saved custom, 0.72 once one is saved, and the lit
// accent when the machine is custom, at which point REEL drops from the accent to textMid.
TEST(PanelDraw, CustomSegmentLightsWhenTheMachineIsCustom) {
    PanelFrame f;
    PanelState s = defaultState();
    f.draw(s);
    EXPECT_TRUE(sameColour(colourOf(f, "REEL"), pmui::onAccent()));
    EXPECT_TRUE(sameColour(colourOf(f, "CUSTOM"), pmui::withAlpha(pmui::textMid(), 0.34f)));
    s.hasSavedCustom = true;
    f.draw(s);
    EXPECT_TRUE(sameColour(colourOf(f, "CUSTOM"), pmui::withAlpha(pmui::textMid(), 0.72f)));
    s.isCustom = true;
    f.draw(s);
    EXPECT_TRUE(sameColour(colourOf(f, "CUSTOM"), pmui::onAccent()));
    EXPECT_TRUE(sameColour(colourOf(f, "REEL"), pmui::textMid()));
}

TEST(PanelDraw, AdvancedButtonReadsCloseWhileOpen) {
    PanelFrame f;
    PanelState s = defaultState();
    f.draw(s);
    // Exactly one ADVANCED is drawn while closed; when open, the longer heading replaces it rather
    // than both being drawn.
    EXPECT_EQ(f.texts("ADVANCED").size(), 1u);
    s.advancedOpen = true;
    f.draw(s);
    EXPECT_FALSE(f.drew("ADVANCED"));
    EXPECT_TRUE(f.drew("ADVANCED - WHAT THE MACHINE IS MADE OF"));
}

// ---- Header ------------------------------------------------------------------------------------------

TEST(PanelDraw, PresetStateLine) {
    // The text follows validity and the colour follows modification: an invalid preset reads NO
    // PRESET either way, but in amber once modified.
    struct Case {
        bool valid, modified;
        const char* text;
        bool amber;
    };
    const Case cases[] = {{true, false, "MACHINE PRESET", false},
                          {true, true, "EDITED", true},
                          {false, false, "NO PRESET", false},
                          {false, true, "NO PRESET", true}};
    PanelFrame f;
    for (const Case& c : cases) {
        PanelState s = defaultState();
        s.presetValid = c.valid;
        s.presetModified = c.modified;
        f.draw(s);
        EXPECT_TRUE(sameColour(colourOf(f, c.text), c.amber ? pmui::amber() : pmui::textLo())) << c.text;
    }
}

// A current preset the preset file does not hold says so in red, before whether it is edited.
TEST(PanelDraw, PresetStateLineOfAnUnsavedPreset) {
    // presetUnsaved takes precedence over both other texts whether or not the preset is modified,
    // and its cause is shown in capitals after NOT SAVED.
    PanelFrame f;
    for (const bool modified : {false, true}) {
        PanelState s = defaultState();
        s.presetModified = modified;
        s.presetUnsaved = "disk full";
        f.draw(s);
        EXPECT_TRUE(sameColour(colourOf(f, "NOT SAVED - DISK FULL"), pmui::red())) << modified;
        EXPECT_FALSE(f.drew("MACHINE PRESET"));
        EXPECT_FALSE(f.drew("EDITED"));
    }
}

// Every cause a save can fail with fits the header's state line and the menu's line, both as
// the panel state builds them from what the plug-in publishes.
TEST(PanelDraw, EveryUnsavedCauseFitsTheHeaderAndTheMenu) {
    using pelmor::PresetSaveProblem;
    // For each cause, the rig publishes three presets, two of them factory, with index 2 marked
    // unsaved, and prepareFrame builds presetUnsaved and presetSaveNote from that. The test
    // therefore measures the words built from the published state rather than hand-written ones.
    PanelFrame f;
    std::vector<std::string> seen;
    for (const PresetSaveProblem problem :
         {PresetSaveProblem::Waiting, PresetSaveProblem::Locked, PresetSaveProblem::LockUnusable,
          PresetSaveProblem::ReadOnly, PresetSaveProblem::DiskFull, PresetSaveProblem::FileUnusable,
          PresetSaveProblem::WriteFailed}) {
        SCOPED_TRACE(static_cast<int>(problem));
        pmui::test::EditorRig rig;
        rig.link.setPresets({"Init", "Warm", "Mine"}, 2);
        rig.link.library.factoryCount = 2;
        rig.link.library.presets[2].unsaved = true;
        rig.link.library.saveProblem = problem;
        auto s = std::make_unique<PanelState>();
        rig.ui.prepareFrame(*s);
        f.draw(*s);
        // The state line is clipped to the preset box's name area, which ends 130 units into
        // the name's hit area.
        const std::string header = std::string("NOT SAVED - ") + s->presetUnsaved;
        // findText needs the header's exact text, so the cause is uppercased as the header draws
        // it.
        const auto* state = f.log.findText(upper(header));
        const auto* nameArea = f.entry(Ctrl::Preset, 1);
        ASSERT_NE(state, nullptr) << header;
        ASSERT_NE(nameArea, nullptr);
        // Entry 1 of Ctrl::Preset is the name's hit area; the state line's right end must stay
        // within 130 units of that area's left edge.
        EXPECT_LE(state->left + state->width, nameArea->rect.x + 130) << header;

        // Opening the menu and drawing again brings up the save note in red at the top of the
        // menu.
        s->presetMenu.open = true;
        f.draw(*s);
        const auto* note = f.log.findText(s->presetSaveNote);
        const auto* firstRow = f.entry(Ctrl::MenuRow, 0);
        ASSERT_NE(note, nullptr) << s->presetSaveNote;
        ASSERT_NE(firstRow, nullptr);
        EXPECT_TRUE(sameColour(note->color, pmui::red()));
        // The menu is 288 wide from 5 units left of its rows; the line keeps 8 units clear.
        EXPECT_LE(note->left + note->width, firstRow->rect.x - 5 + 288 - 8) << s->presetSaveNote;
        seen.push_back(s->presetSaveNote);
    }
    // After sorting, unique returns end only when no two neighbouring notes are equal, so every
    // cause must have distinct words.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::unique(seen.begin(), seen.end()), seen.end()) << "each cause has its own words";
}

// The bar is found as the only 8-tall rounded rect at y 22; it must end exactly 10 units before
// the preset box and start to the right of the byline's x.
TEST(PanelDraw, CopperBarFillsTheGapBetweenBylineAndActions) {
    PanelFrame f;
    f.draw(defaultState());
    const auto* byline = f.log.findText("ORVOTONE");
    ASSERT_NE(byline, nullptr);
    const float presetX = f.entry(Ctrl::Preset, 0)->rect.x;
    std::vector<pmui::DrawnShape> bars;
    for (const auto& sh : f.log.shapes)
        if (sh.kind == pmui::ShapeKind::RoundedRect && sh.rect.y == 22 && sh.rect.h == 8) bars.push_back(sh);
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_TRUE(sameColour(bars[0].color, pmui::rgb(116, 64, 31)));
    EXPECT_NEAR(bars[0].rect.x + bars[0].rect.w, presetX - 10, 0.01f);
    EXPECT_GT(bars[0].rect.x, byline->x);
}

TEST(PanelDraw, CompareLetterOfTheActiveSlotIsLit) {
    PanelFrame f;
    for (int slot : {0, 1}) {
        PanelState s = defaultState();
        s.abSlot = slot;
        f.draw(s);
        // Each letter appears once; the active one is in the accent colour and not double-struck,
        // and the other is recorded as double-struck.
        const auto a = f.texts("A"), b = f.texts("B");
        ASSERT_EQ(a.size(), 1u);
        ASSERT_EQ(b.size(), 1u);
        EXPECT_TRUE(sameColour((slot == 0 ? a : b)[0].color, pmui::onAccent()));
        EXPECT_FALSE((slot == 0 ? a : b)[0].doubleStruck);
        EXPECT_TRUE((slot == 0 ? b : a)[0].doubleStruck);
    }
}

// ---- Track band --------------------------------------------------------------------------------------

TEST(PanelDraw, TrackKnobTexts) {
    // The rows pin the rounding: 0.999 and 0.998 both show "100 %", but only 0.999 counts as full,
    // so the note uses a finer test than the shown percent. 0.05 dB shows "0.1 dB" with no plus
    // sign, while 12 dB shows "+12.0 dB".
    struct Case {
        float mix, out;
        const char* mixText;
        const char* mixNote;
        const char* outText;
    };
    const Case cases[] = {
        {1.0f, 0.0f, "100 %", "full", "0.0 dB"},          {0.999f, 0.05f, "100 %", "full", "0.1 dB"},
        {0.998f, -0.06f, "100 %", "parallel", "-0.1 dB"}, {0.5f, 12.0f, "50 %", "parallel", "+12.0 dB"},
        {0.0f, -12.0f, "0 %", "parallel", "-12.0 dB"},
    };
    PanelFrame f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mix);
        PanelState s = defaultState();
        s.mix = c.mix;
        s.out = c.out;
        f.draw(s);
        // 153 and 227 are the x positions of the mix and out value texts, and the mix note is 23.5
        // units below at 531.5; each spot must hold only its one text.
        EXPECT_EQ(f.textsAt(153, 508), std::vector<std::string>{c.mixText});
        EXPECT_EQ(f.textsAt(153, 531.5f), std::vector<std::string>{c.mixNote});
        EXPECT_EQ(f.textsAt(227, 508), std::vector<std::string>{c.outText});
    }
}

TEST(PanelDraw, MeterRowsShowShareAndGiveUp) {
    struct Case {
        float sagDb;
        bool anchor;
        const char* takes;
        const char* note;
    };
    // -0.004 rounds to "0.00 dB" with no minus, and -0.006 rounds to "-0.01 dB"; anchoring shows
    // "0.00 dB" in cyan whatever sagDb is and swaps the note.
    const Case cases[] = {
        {-0.004f, false, "0.00 dB", "how far it follows the shared rail down"},
        {-0.006f, false, "-0.01 dB", "how far it follows the shared rail down"},
        {-3.5f, false, "-3.50 dB", "how far it follows the shared rail down"},
        {-3.5f, true, "0.00 dB", "anchored: the rail dips, this channel does not follow it down"},
    };
    PanelFrame f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sagDb);
        PanelState s = defaultState();
        s.sagDb = c.sagDb;
        s.anchor = c.anchor;
        s.viewedShare = 0.335f;
        f.draw(s);
        EXPECT_EQ(f.textsAt(794, 483), std::vector<std::string>{c.takes});
        EXPECT_TRUE(f.drew(c.note));
        // A share of 0.335 shows as "34 %", rounded to a whole percent.
        EXPECT_EQ(f.textsAt(794, 431), std::vector<std::string>{"34 %"});
        EXPECT_TRUE(sameColour(colourAt(f, 794, 483), c.anchor ? pmui::cyan() : pmui::textHi()));
        // Either casing of the still-loads line is accepted; it appears only when the lane is
        // anchored.
        EXPECT_EQ(f.drew("STILL LOADS - DOES NOT SAG") || f.drew("Still loads - does not sag"), c.anchor);
    }
}

TEST(PanelDraw, NameRowSourceNotes) {
    struct Case {
        bool custom;
        const char* host;
        bool editing;
        const char* text;
        const char* note;
    };
    // Outside editing, the note says where the name comes from. While editing, a text that is
    // empty after trimming says what a commit would do instead: take the host name, or say there
    // is none.
    const Case cases[] = {
        {false, "Bass", false, "", "from the DAW"},
        {true, "Bass", false, "", "renamed"},
        {false, "", false, "", "the host gives no name"},
        {false, "Bass", true, "Low end", "enter to keep - esc to cancel"},
        {false, "Bass", true, " \t ", "empty - will take the DAW's name"},
        {false, "", true, "", "empty - the host gives no name"},
    };
    PanelFrame f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        PanelState s = defaultState();
        s.nameIsCustom = c.custom;
        s.hostName = c.host;
        s.nameEditing = c.editing;
        s.nameText = c.text;
        f.draw(s);
        EXPECT_TRUE(f.drew(c.note));
        // The rest of the row's sentence is drawn in every case.
        EXPECT_TRUE(f.drew(" belong to it alone"));
    }
}

TEST(PanelDraw, EditedNameFieldIsAtLeast96WideWithCaretAndSelection) {
    PanelFrame f;
    PanelState s = defaultState();
    s.nameEditing = true;
    s.hostName = "Bass";
    s.nameText = "";
    f.draw(s);
    const auto* title = f.log.findText("THIS TRACK");
    ASSERT_NE(title, nullptr);
    // tw is the name's hit-area x minus 24, so the box starts at that x and the text 23 units into
    // it; an empty text still gets the 96-unit minimum plus 29 units of box.
    const float tw = f.entry(Ctrl::TrackName, 0)->rect.x - 24;
    EXPECT_EQ(f.shapesAt(pmui::ShapeKind::RoundedRect, {tw + 24, 391, 96 + 29, 20}).size(), 1u);
    // The caret is a 1-wide, 16-tall copper rect at the start of the text, since the text is
    // empty.
    const auto caret = f.shapesAt(pmui::ShapeKind::Rect, {tw + 47, 393, 1, 16});
    ASSERT_EQ(caret.size(), 1u);
    EXPECT_TRUE(sameColour(caret[0].color, pmui::copper()));

    // A selection lies under the text, between the widths up to each end; the caret blinks.
    s.nameText = "Low end";
    s.nameAnchor = 0;
    s.nameCaret = 7;
    s.nameCaretOn = false;
    f.draw(s);
    // With anchor 0 and caret 7, all of "Low end" is selected, so the selection spans the full
    // width measured in the track-name style and is drawn in copper at 102/255 alpha.
    const float full = pmui::specWidth(f.canvas().vg(), f.canvas().fonts(), pmui::Type::trackName, "Low end");
    const auto sel = f.shapesAt(pmui::ShapeKind::Rect, {tw + 47, 393, full, 16});
    ASSERT_EQ(sel.size(), 1u);
    EXPECT_TRUE(sameColour(sel[0].color, pmui::withAlpha(pmui::rgb(184, 115, 51), 102.0f / 255.0f)));
    // caretOn false hides the caret: no 1-wide rect remains at y 393 while the selection still
    // draws.
    for (const auto& sh : f.log.shapes) {
        EXPECT_FALSE(sh.kind == pmui::ShapeKind::Rect && sh.rect.w == 1 && sh.rect.y == 393);
    }
    // Out-of-range caret and anchor from a bad state are held to the text.
    s.nameCaret = 400;
    s.nameAnchor = -3;
    s.nameCaretOn = true;
    f.draw(s);
    EXPECT_EQ(f.shapesAt(pmui::ShapeKind::Rect, {tw + 47 + full, 393, 1, 16}).size(), 1u);
}

// With lane 1 both highlighted and edited, the panel names "Track 2" in the state notes, the back
// button, the share label and the anchored line, and the EDITING badge and scope line take the two
// colours checked.
TEST(PanelDraw, ViewingAnotherLaneNamesItEverywhere) {
    PanelFrame f;
    PanelState s = defaultState();
    s.lanes = lanes(3);
    s.highlightLane = s.editLane = 1;
    s.anchor = true;
    f.draw(s);
    EXPECT_TRUE(sameColour(colourOf(f, "EDITING"), pmui::rgb(167, 148, 200)));
    EXPECT_TRUE(f.drew("Track 2"));
    EXPECT_TRUE(f.drew("another instance"));
    EXPECT_TRUE(f.drew(" - this track is elsewhere"));
    EXPECT_TRUE(f.drew("on Track 2"));
    EXPECT_TRUE(f.drew("BACK TO THIS TRACK"));
    EXPECT_TRUE(f.drew("TRACK 2 SHARE"));
    EXPECT_TRUE(f.drew("TRACK 2 IS ANCHORED - IT STILL LOADS, IT DOES NOT SAG"));
    EXPECT_TRUE(sameColour(colourOf(f, "drive, mix, out and anchor"), pmui::rgb(192, 179, 212)));
}

// ---- Tint, status line, delta ------------------------------------------------------------------------

TEST(PanelDraw, BypassGreysTheBandsButNotTheHeaderOrStatusLine) {
    PanelFrame f;
    // which 0 sets only bypass, 1 only allBypass, and 2 both; any of them tints the band titles,
    // while the PELMOR header and the status text at (14, 588) keep their plain colours.
    for (int which = 0; which < 3; ++which) {
        SCOPED_TRACE(which);
        PanelState s = defaultState();
        s.bypass = which != 1;
        s.allBypass = which != 0;
        f.draw(s);
        EXPECT_TRUE(sameColour(colourOf(f, "THE MACHINE"), tinted(pmui::amber)));
        EXPECT_TRUE(sameColour(colourOf(f, "THIS TRACK"), tinted(pmui::textMid)));
        EXPECT_TRUE(sameColour(colourOf(f, "PELMOR"), pmui::textHi()));
        EXPECT_TRUE(sameColour(colourAt(f, 14, 588), pmui::copper()));
    }
    // The flag is restored after the frame.
    EXPECT_EQ(pmui::tintMode(), 0);
    PanelState s = defaultState();
    f.draw(s);
    EXPECT_TRUE(sameColour(colourOf(f, "THE MACHINE"), pmui::amber()));
}

TEST(PanelDraw, DeltaTurnsStripeAndStatusLineViolet) {
    PanelFrame f;
    // which 0 sets only delta, 1 only allDelta, and 2 both; any of them darkens the status bar,
    // thickens its top rule from 1 to 2 units, and colours the stripe gradient at y 52 and the
    // status text.
    for (int which = 0; which < 3; ++which) {
        PanelState s = defaultState();
        s.delta = which == 0 || which == 2;
        s.allDelta = which >= 1;
        f.draw(s);
        // Only the red channel of the status bar's colour is compared.
        EXPECT_EQ(f.shapesAt(pmui::ShapeKind::Rect, {0, 576, 960, 24}).at(0).color.r, pmui::rgb(58, 31, 82).r);
        EXPECT_EQ(f.shapesAt(pmui::ShapeKind::Rect, {0, 576, 960, 2}).size(), 1u);
        bool violetStripe = false;
        for (const auto& sh : f.log.shapes) {
            if (sh.kind == pmui::ShapeKind::Gradient && sh.rect.y == 52 && sameColour(sh.color, pmui::violet())) {
                violetStripe = true;
            }
        }
        EXPECT_TRUE(violetStripe);
        EXPECT_TRUE(sameColour(colourAt(f, 14, 588), pmui::rgb(229, 210, 255)));
    }
    PanelState s = defaultState();
    f.draw(s);
    EXPECT_TRUE(sameColour(f.shapesAt(pmui::ShapeKind::Rect, {0, 576, 960, 24}).at(0).color, pmui::bandBg()));
    EXPECT_EQ(f.shapesAt(pmui::ShapeKind::Rect, {0, 576, 960, 1}).size(), 1u);
}

// The hovered control's hint title is drawn in capitals along with its hint text.
TEST(PanelDraw, GripLightsWhileHovered) {
    PanelFrame f;
    PanelState s = defaultState();
    s.hintTitle = "Resize";
    s.hintText = "Drag to resize the window - currently 100 %.";
    s.hoverCtrl = Ctrl::Resize;
    f.draw(s);
    EXPECT_TRUE(f.drew("RESIZE"));
    EXPECT_TRUE(f.drew("Drag to resize the window - currently 100 %."));
}

// ---- Rail ----------------------------------------------------------------------------------------------

TEST(PanelDraw, RailIsHotBelow055) {
    // Hot, shown by a red label at (628, 145), depends on the latest of historyCount samples:
    // below 0.55 is hot, exactly 0.55 is not, and an empty history is not hot.
    struct Case {
        int count;
        float last;
        bool hot;
    };
    const Case cases[] = {{0, 1.0f, false},  {1, 0.3f, true},   {2, 0.549f, true},
                          {2, 0.55f, false}, {900, 0.4f, true}, {1024, 0.9f, false}};
    PanelFrame f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.last);
        PanelState s = defaultState();
        s.historyCount = c.count;
        // Earlier samples sit at 0.9, well above the threshold, so only the last one decides.
        for (int i = 0; i < c.count; ++i) s.railHistory[i] = i + 1 == c.count ? c.last : 0.9f;
        f.draw(s);
        EXPECT_TRUE(sameColour(colourAt(f, 628, 145), c.hot ? pmui::red() : pmui::amber()));
    }
}

// Marks below the rail level lie on the filled area and are drawn in dark ink without
// double-striking; -3 lies above the level and keeps the lighter, double-struck look.
TEST(PanelDraw, RailMarksUseDarkInkBelowTheLevel) {
    PanelFrame f;
    PanelState s = defaultState();
    s.historyCount = 2;
    s.railHistory[0] = s.railHistory[1] = 0.6f;  // about -4.4 dB: the -6 and -9 marks lie on the area
    f.draw(s);
    auto mark = [&](const char* label) { return *f.log.findText(label); };
    EXPECT_TRUE(mark("-3").doubleStruck);
    EXPECT_FALSE(mark("-6").doubleStruck);
    EXPECT_FALSE(mark("-9").doubleStruck);
    EXPECT_TRUE(sameColour(mark("-6").color, pmui::rgbaf(0.157f, 0.071f, 0.031f, 0.65f)));
    EXPECT_TRUE(sameColour(mark("-3").color, pmui::rgbaf(0.471f, 0.416f, 0.573f, 0.75f)));
}

// ---- Advanced section ----------------------------------------------------------------------------------

PanelState advanced() {
    // Every advanced test starts from the default state with the section open.
    PanelState s = defaultState();
    s.advancedOpen = true;
    return s;
}

// Up to 17 Hz shows "off" with no marker; from 18 Hz the value text appears twice, under the dial
// and as the rail marker's label.
TEST(PanelDraw, AdvancedHpfValueAndMarker) {
    struct Case {
        float hpf;
        const char* value;
        bool marker;
        bool flipped;
    };
    const Case cases[] = {{16, "off", false, false},
                          {17, "off", false, false},
                          {18, "18 Hz", true, false},
                          {250, "250 Hz", true, false},
                          {400, "400 Hz", true, false}};
    PanelFrame f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hpf);
        PanelState s = advanced();
        s.hpf = c.hpf;
        f.draw(s);
        // The knob's value sits under the HPF dial (x 234, size 62).
        EXPECT_EQ(f.textsAt(265, 118 + 16 + 62 + 10), std::vector<std::string>{c.value});
        const auto labels = f.texts(c.value);
        EXPECT_EQ(labels.size(), c.marker ? 2u : 1u);
        if (c.marker) {
            const float rx = 561, rw = 385;
            // The marker sits on a log scale over three decades from 20 Hz: 250 Hz gives t =
            // log10(12.5)/3 ≈ 0.366 and xh = floor(561 + 385 × 0.366) = 701, with the label
            // left-aligned at 705.5; 18 Hz gives a negative t held at 0, so xh = 561.
            const float t = std::min(std::log10(c.hpf / 20.0f) / 3.0f, 1.0f);
            const float xh = std::floor(rx + rw * std::max(t, 0.0f));
            const auto& label = labels[1];
            // The label flips when its left-aligned right edge would pass a point 2 units short of
            // the rail's right end.
            if (xh + 4.5f + label.width > rx + rw - 2) {
                EXPECT_EQ(label.align, NVG_ALIGN_RIGHT);
                EXPECT_FLOAT_EQ(label.x, xh - 3.5f);
            } else {
                EXPECT_EQ(label.align, NVG_ALIGN_LEFT);
                EXPECT_FLOAT_EQ(label.x, xh + 4.5f);
            }
            EXPECT_FLOAT_EQ(label.y, 308 + 9);
        }
    }
    // A label that would cross the right edge flips to the left of its marker (the knob's range
    // never gets there; a value beyond it, from a bad state, does).
    PanelState s = advanced();
    s.hpf = 20000;
    f.draw(s);
    // 20000 Hz gives t = 1 and xh = 946, so the label is right-aligned at 942.5.
    EXPECT_EQ(f.texts("20000 Hz").at(1).align, NVG_ALIGN_RIGHT);
    EXPECT_FLOAT_EQ(f.texts("20000 Hz").at(1).x, 946 - 3.5f);
    s.hpf = 18;
    f.draw(s);
    EXPECT_EQ(f.texts("18 Hz").at(1).align, NVG_ALIGN_LEFT);
}

TEST(PanelDraw, HarmonicsBelowMinus71HaveNoBar) {
    PanelFrame f;
    PanelState s = advanced();
    // -71, -90 and -71.5 show "-" with no bar, -70 gets a stub, and -12.7 shows "-12", truncated
    // toward zero rather than rounded.
    const float levels[] = {-71, -70, -12.7f, -90, 0, -40, -71.5f};
    std::copy(std::begin(levels), std::end(levels), s.harmonics);
    f.draw(s);
    std::vector<std::string> values;
    std::vector<float> ys;
    for (const auto& t : f.log.texts) {
        // Keeps, in drawing order, the harmValue texts between y 317 and 342 that are not the H
        // labels.
        if (t.role == &pmui::Type::harmValue && t.text[0] != 'H' && t.y >= 317 && t.y <= 342) {
            values.push_back(t.text);
            ys.push_back(t.y);
        }
    }
    EXPECT_EQ(values, (std::vector<std::string>{"-", "-70", "-12", "-", "0", "-40", "-"}));
    ASSERT_EQ(ys.size(), 7u);
    // A missing bar puts the "-" at the bottom position, 342.
    EXPECT_FLOAT_EQ(ys[0], 342);
    EXPECT_FLOAT_EQ(ys[1], 348 - 2 - 6);  // the 2-unit stub
    EXPECT_FLOAT_EQ(ys[4], 317);          // a full bar puts its value at the top limit
    for (const char* h : {"H2", "H3", "H4", "H5", "H6", "H7", "H8"}) EXPECT_TRUE(f.drew(h));
}

TEST(PanelDraw, TapeNotesAndCharacterLine) {
    struct Case {
        int character;
        bool custom, edited;
        const char* line;
        size_t tapeNotes;
    };
    // The line reads the character name, adds " - edited" when the preset is modified, or reads
    // "custom (from ...)" when custom, which takes precedence over edited.
    const Case cases[] = {
        {3, false, false, "reel", 0},  {3, false, true, "reel - edited", 0}, {3, true, true, "custom (from reel)", 0},
        {1, false, false, "valve", 2}, {9, false, false, "oxide", 2},  // out of range: clamped for the name
    };
    PanelFrame f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        PanelState s = advanced();
        s.character = c.character;
        s.isCustom = c.custom;
        s.presetModified = c.edited;
        f.draw(s);
        EXPECT_TRUE(f.drew(c.line));
        EXPECT_EQ(f.texts("tape only").size(), c.tapeNotes);
        EXPECT_TRUE(f.drew("machine input"));
    }
}

TEST(PanelDraw, AdvancedTrimAndQuality) {
    PanelFrame f;
    PanelState s = advanced();
    // -1.234 is shown with two decimals as "-1.23"; quality 2 lights X8 and leaves X1 in textMid.
    s.calibrationTrim = -1.234f;
    s.quality = 2;
    f.draw(s);
    EXPECT_TRUE(f.drew("-1.23"));
    EXPECT_TRUE(f.drew("TRIM - CALIBRATION"));
    EXPECT_TRUE(sameColour(colourOf(f, "X8"), pmui::onAccent()));
    EXPECT_TRUE(sameColour(colourOf(f, "X1"), pmui::textMid()));
    EXPECT_TRUE(f.drew("matched to: transformer tape stage"));
    EXPECT_TRUE(f.drew("tilt \xC2\xB7 hpf \xC2\xB7 bump \xC2\xB7 narrow"));
}

// ---- Preset menu ---------------------------------------------------------------------------------------

TEST(PanelDraw, MenuRowStates) {
    // Factory rows have no Rename, so only Warm and Crush draw one. hoverAction counts two actions
    // a row, Rename at 2·row and Delete at 2·row + 1, so 4 is Warm's Rename and the 5 set further
    // down is its Delete.
    PanelFrame f;
    PanelState s = defaultState();
    s.presets = {{"Init", true}, {"Glue", true}, {"Warm", false}, {"Crush", false}};
    s.presetName = "Glue";
    s.presetMenu.open = true;
    s.presetMenu.confirmDeleteRow = 3;
    s.presetMenu.hoverAction = 2 * 2;  // Rename of "Warm"
    s.presetMenu.hoverRow = 2;
    f.draw(s);
    // The header's preset box shows the name first; the menu row comes after it.
    EXPECT_TRUE(sameColour(f.texts("Glue").back().color, pmui::amber()));
    EXPECT_TRUE(sameColour(f.texts("Init").back().color, pmui::textMid()));
    const auto renames = f.texts("RENAME");
    ASSERT_EQ(renames.size(), 2u);
    // The hovered Rename draws in textHi and the other in textLo.
    EXPECT_TRUE(sameColour(renames[0].color, pmui::textHi()));
    EXPECT_TRUE(sameColour(renames[1].color, pmui::textLo()));
    // The armed row reads "Sure?" on red; the other keeps "Delete".
    const auto sure = f.texts("SURE?");
    ASSERT_EQ(sure.size(), 1u);
    // Row 3, armed by confirmDeleteRow, reads SURE? in dark ink on a red fill covering its delete
    // hit area, while Warm's row still says DELETE.
    EXPECT_TRUE(sameColour(sure[0].color, pmui::rgb(32, 16, 12)));
    EXPECT_FALSE(sure[0].doubleStruck);
    EXPECT_EQ(f.texts("DELETE").size(), 1u);
    const auto* del = f.entry(Ctrl::MenuDelete, 3);
    ASSERT_NE(del, nullptr);
    const auto fill = f.shapesAt(pmui::ShapeKind::RoundedRect, del->rect);
    ASSERT_EQ(fill.size(), 1u);
    EXPECT_TRUE(sameColour(fill[0].color, pmui::red()));

    // Hovering the other Delete lights its label red; the armed one stays armed.
    s.presetMenu.hoverAction = 2 * 2 + 1;
    f.draw(s);
    EXPECT_TRUE(sameColour(colourOf(f, "DELETE"), pmui::red()));
    EXPECT_EQ(f.texts("SURE?").size(), 1u);
}

// Presets the file does not hold: a red line at the top of the menu says so and why, and each
// such row ends in a red dot that its name stops short of.
TEST(PanelDraw, MenuSaysWhatIsNotSaved) {
    // The third field of a preset marks it as not held by the file; only Mine has it set.
    PanelFrame f;
    PanelState s = defaultState();
    s.presets = {{"Init", true}, {"Saved", false}, {"Mine", false, true}};
    s.presetName = "Mine";
    s.presetMenu.open = true;
    f.draw(s);
    const auto* savedRow = f.entry(Ctrl::MenuRow, 1);
    ASSERT_NE(savedRow, nullptr);
    const float rowsWithoutNote = savedRow->rect.y;

    s.presetSaveNote = "Not saved - the disk is full.";
    f.draw(s);
    const auto* note = f.log.findText("Not saved - the disk is full.");
    ASSERT_NE(note, nullptr);
    EXPECT_TRUE(sameColour(note->color, pmui::red()));
    const auto* factory = f.log.findText("FACTORY");
    ASSERT_NE(factory, nullptr);
    EXPECT_LT(note->y, factory->y) << "first in the menu";
    // The note pushes the rows down by 18 units, and presetMenuHeight's extra argument adds the
    // same 18.
    EXPECT_FLOAT_EQ(f.entry(Ctrl::MenuRow, 1)->rect.y, rowsWithoutNote + 18);
    EXPECT_FLOAT_EQ(pmui::presetMenuHeight(1, 2, false, true), pmui::presetMenuHeight(1, 2, false) + 18);
    const auto* mine = f.entry(Ctrl::MenuRow, 2);
    ASSERT_NE(mine, nullptr);
    std::vector<pmui::DrawnShape> dots;
    // A dot is found as a square red rounded rect whose radius is half its side, so other red
    // shapes do not count.
    for (const auto& sh : f.log.shapes) {
        if (sh.kind == pmui::ShapeKind::RoundedRect && sh.rect.w == sh.rect.h && sh.radius * 2 == sh.rect.w &&
            sameColour(sh.color, pmui::red()))
            dots.push_back(sh);
    }
    ASSERT_EQ(dots.size(), 1u) << "only the unsaved row";
    // The dot sits vertically inside Mine's row and ends at or before the row's right edge.
    EXPECT_GT(dots[0].rect.y, mine->rect.y);
    EXPECT_LT(dots[0].rect.y + dots[0].rect.h, mine->rect.y + mine->rect.h);
    EXPECT_LE(dots[0].rect.x + dots[0].rect.w, mine->rect.x + mine->rect.w);
}

TEST(PanelDraw, MenuIsNeverGreyed) {
    PanelFrame f;
    PanelState s = defaultState();
    s.bypass = true;
    s.presets = {{"Init", true}};
    s.presetMenu.open = true;
    f.draw(s);
    // With bypass on, the menu keeps its plain colours: the FACTORY heading in textLo and the
    // current preset in amber.
    EXPECT_TRUE(sameColour(colourOf(f, "FACTORY"), pmui::textLo()));
    EXPECT_TRUE(sameColour(f.texts("Init").back().color, pmui::amber()));  // the current preset
}

// ---- Park chips ----------------------------------------------------------------------------------------

TEST(PanelDraw, ChipContentByWidthAndLane) {
    // The thresholds imply 14 units of margin on a plain chip and 17 on the own lane's chip: 26 -
    // 14 and 29 - 17 both leave the 12 needed for content, while 25 and 28 leave only 11.
    struct Case {
        float width;
        bool self, anchored;
        bool content;     // name and share drawn: the inner width (after the margins) is 12 or more
        const char* tag;  // drawn when the share text and the tag both fit
    };
    const Case cases[] = {
        {25, false, false, false, nullptr}, {26, false, false, true, nullptr},      {28, true, false, false, nullptr},
        {29, true, false, true, nullptr},   {200, true, false, true, "this track"}, {200, false, true, true, "anchor"},
        {200, false, false, true, nullptr}, {50, true, false, true, nullptr},
    };
    PanelFrame f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        pmui::ParkLane lane;
        lane.name = "Vox";
        lane.share = 0.25f;
        lane.isSelf = c.self;
        lane.anchored = c.anchored;
        // The log is cleared and a recording scope opened around a single frame, so only the
        // chip's own texts and shapes are recorded.
        f.log.clear();
        {
            const pmui::RecordingScope rec(f.log);
            f.canvas().beginFrame();
            // The chip is drawn at x 100, y 306, at the case's width and 50 tall.
            pmui::drawParkChip(f.canvas().vg(), f.canvas().fonts(), lane, false, 100, 306, c.width, 50);
            f.canvas().endFrame();
        }
        EXPECT_EQ(f.drew("25 %"), c.content);
        // Only the widest chips are checked for the name, which is shown in capitals.
        if (c.width >= 200) {
            EXPECT_TRUE(f.drew("VOX"));
        }
        if (!c.content) {
            EXPECT_TRUE(f.log.texts.empty());
        }
        const std::string tag = c.tag ? c.tag : "";
        EXPECT_EQ(f.drew("this track"), tag == "this track");
        EXPECT_EQ(f.drew("anchor"), tag == "anchor");
        // The own lane's copper bar is there even when nothing else fits.
        EXPECT_EQ(f.shapesAt(pmui::ShapeKind::Rect, {101, 307, 3, 48}).size(), c.self ? 1u : 0u);
    }
}

}  // namespace
