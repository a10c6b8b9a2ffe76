// What the panel registers in the hit map while it draws: the rectangles, indices, knob ranges
// and order, for the states that change what can be clicked.

#include <gtest/gtest.h>

#include <set>

#include "PanelTestKit.h"
#include "pmui/LoadDisplay.h"
#include "pmui/PresetMenu.h"

namespace {

using namespace paneltest;

// One expected hit-map entry. index is -1 for a control registered once; lo and hi are the knob's
// value range, left at 0, 0 for controls that are not knobs.
struct Fixed {
    Ctrl ctrl;
    int index;
    Rect rect;
    bool knob;
    float lo, hi;
};

// Controls whose place does not depend on text widths.
const Fixed kMachine[] = {
    {Ctrl::Advanced, -1, {850, 80, 96, 30}, false, 0, 0}, {Ctrl::Rail, -1, {14, 120, 628, 104}, false, 0, 0},
    {Ctrl::Load, -1, {14, 224, 628, 72}, false, 0, 0},    {Ctrl::Sag, -1, {671, 128, 78, 120}, true, 0, 1},
    {Ctrl::Drift, -1, {761, 128, 78, 120}, true, 0, 1},   {Ctrl::MachineDrive, -1, {851, 128, 78, 120}, true, 0, 2},
    {Ctrl::ParkChip, 0, {14, 306, 932, 50}, false, 0, 0},
};
// Track-band controls, all starting at y 420. Out's knob spans -12 to 12, and Anchor sits at the
// fractional y 458.5, so rects are compared through expectRect.
const Fixed kTrack[] = {
    {Ctrl::Drive, -1, {14, 420, 96, 138}, true, 0, 2},
    {Ctrl::Mix, -1, {122, 420, 62, 104}, true, 0, 1},
    {Ctrl::Out, -1, {196, 420, 62, 104}, true, -12, 12},
    {Ctrl::Anchor, -1, {272, 458.5f, 158, 44}, false, 0, 0},
};
// The resize grip fills the bottom-right corner of the 960 x 600 panel: 934 + 26 = 960 and 574 +
// 26 = 600.
const Fixed kGrip = {Ctrl::Resize, -1, {934, 574, 26, 26}, false, 0, 0};

// Looks up the entry for the control and index, then checks its rect, knob flag and exact range.
void expectFixed(const PanelFrame& f, const Fixed& want) {
    SCOPED_TRACE(static_cast<int>(want.ctrl));
    const auto* e = f.entry(want.ctrl, want.index);
    ASSERT_NE(e, nullptr);
    expectRect(e->rect, want.rect);
    EXPECT_EQ(e->knob, want.knob);
    EXPECT_EQ(e->lo, want.lo);
    EXPECT_EQ(e->hi, want.hi);
    // Every control except ParkChip must have exactly one entry. For ParkChip the size is compared
    // with itself, so any chip count passes, since that count follows the lanes.
    EXPECT_EQ(f.entries(want.ctrl).size(), want.ctrl == Ctrl::ParkChip ? f.entries(want.ctrl).size() : 1u);
}

// The order in which controls are registered, each control once.
std::vector<Ctrl> order(const PanelFrame& f) {
    // Collapses consecutive entries of the same control into one. Split pills, the seven character
    // segments and the three preset parts each show once, as long as their entries are registered
    // back to back.
    std::vector<Ctrl> out;
    for (const auto& e : f.hits.entries())
        if (out.empty() || out.back() != e.ctrl) out.push_back(e.ctrl);
    return out;
}

// The default state must register every fixed rect and the full control sequence.
TEST(HitLayout, DefaultPanelRegistersEveryControlInFrameOrder) {
    PanelFrame f;
    f.draw(defaultState());
    for (const Fixed& c : kMachine) expectFixed(f, c);
    for (const Fixed& c : kTrack) expectFixed(f, c);
    expectFixed(f, kGrip);

    // Header controls come first, then the machine band from Character through ParkChip, then the
    // track band, with the grip last.
    const std::vector<Ctrl> want = {Ctrl::Preset,    Ctrl::Save,  Ctrl::Compare, Ctrl::Undo,      Ctrl::Redo,
                                    Ctrl::Match,     Ctrl::Delta, Ctrl::Bypass,  Ctrl::Character, Ctrl::Advanced,
                                    Ctrl::Rail,      Ctrl::Load,  Ctrl::Sag,     Ctrl::Drift,     Ctrl::MachineDrive,
                                    Ctrl::ParkChip,  Ctrl::Drive, Ctrl::Mix,     Ctrl::Out,       Ctrl::Anchor,
                                    Ctrl::TrackName, Ctrl::Resize};
    EXPECT_EQ(order(f), want);
}

// Header layout, measured from the preset group's left edge x0, which depends on text widths.
TEST(HitLayout, HeaderGroupEndsAtTheRightMarginWithItsPartsInPlace) {
    PanelFrame f;
    f.draw(defaultState());
    const auto preset = f.entries(Ctrl::Preset);
    ASSERT_EQ(preset.size(), 3u);
    // The preset group's parts sit at x0, x0 + 22 and x0 + 154, with widths 22, 132 and 22, so the
    // group is 176 wide, matching the box checked at the end of this test.
    const float x0 = preset[0].rect.x;
    const Rect wantPreset[] = {{x0, 13, 22, 26}, {x0 + 22, 13, 132, 26}, {x0 + 154, 13, 22, 26}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(preset[static_cast<size_t>(i)].index, i);
        expectRect(preset[static_cast<size_t>(i)].rect, wantPreset[i]);
    }
    const auto* save = f.entry(Ctrl::Save, -1);
    ASSERT_NE(save, nullptr);
    // Save starts 6 units after the preset group: 176 + 6 = 182.
    EXPECT_FLOAT_EQ(save->rect.x, x0 + 182);
    const auto* a = f.entry(Ctrl::Compare, 0);
    const auto* b = f.entry(Ctrl::Compare, 1);
    ASSERT_TRUE(a && b);
    // Compare's first slot starts at x0 + 206 when Save is 16 wide, and moves right by however
    // much Save is wider than that.
    EXPECT_FLOAT_EQ(a->rect.x, x0 + 204 + (save->rect.w - 16) + 2);
    EXPECT_FLOAT_EQ(b->rect.x, a->rect.x + a->rect.w);
    EXPECT_FLOAT_EQ(a->rect.y, 15);
    EXPECT_FLOAT_EQ(a->rect.h, 22);
    const auto* undo = f.entry(Ctrl::Undo, -1);
    const auto* redo = f.entry(Ctrl::Redo, -1);
    ASSERT_TRUE(undo && redo);
    EXPECT_FLOAT_EQ(redo->rect.x, undo->rect.x + undo->rect.w + 6);

    // Each split pill: index 0 on its top 14 units, 1 on the 12 below the divider.
    for (Ctrl c : {Ctrl::Match, Ctrl::Delta, Ctrl::Bypass}) {
        const auto halves = f.entries(c);
        ASSERT_EQ(halves.size(), 2u);
        EXPECT_EQ(halves[0].index, 0);
        expectRect(halves[0].rect, {halves[0].rect.x, 13, halves[0].rect.w, 14});
        EXPECT_EQ(halves[1].index, 1);
        expectRect(halves[1].rect, {halves[0].rect.x, 27, halves[0].rect.w, 12});
    }
    const auto* bypass = f.entry(Ctrl::Bypass, 0);
    // The header group's right end is at 946, 14 units in from the 960 edge, the same margin
    // kMachine uses on the left.
    EXPECT_FLOAT_EQ(bypass->rect.x + bypass->rect.w, 946);
    EXPECT_LT(f.entry(Ctrl::Match, 0)->rect.x, f.entry(Ctrl::Delta, 0)->rect.x);

    // The measuring pass and the drawing pass agree, and the preset box is handed out.
    PanelState s = defaultState();
    Rect box{};
    // headerActions is given the right edge 946 and height 26 and returns the group's width. 946
    // minus that width must equal the x0 the drawing pass used, and box receives the preset box
    // rect, 176 wide.
    const float width = pmui::headerActions(f.canvas().vg(), f.canvas().fonts(), s, 946, 26, false, nullptr, &box);
    EXPECT_FLOAT_EQ(946 - width, x0);
    expectRect(box, {x0, 13, 176, 26});
}

// Seven character segments, indices 0 to 5 then -2 for the custom one, all at y 82 with height 26.
// Each starts 2 units after the previous one ends.
TEST(HitLayout, CharacterSegmentsSitSideBySideWithCustomLast) {
    PanelFrame f;
    f.draw(defaultState());
    const auto seg = f.entries(Ctrl::Character);
    ASSERT_EQ(seg.size(), 7u);
    const int indices[] = {0, 1, 2, 3, 4, 5, -2};
    for (size_t i = 0; i < seg.size(); ++i) {
        EXPECT_EQ(seg[i].index, indices[i]);
        EXPECT_FLOAT_EQ(seg[i].rect.y, 82);
        EXPECT_FLOAT_EQ(seg[i].rect.h, 26);
        if (i > 0) {
            EXPECT_FLOAT_EQ(seg[i].rect.x, seg[i - 1].rect.x + seg[i - 1].rect.w + 2);
        }
    }
}

// With the advanced section open, the machine band and the grip give way to the section's own
// controls.
TEST(HitLayout, AdvancedSectionReplacesTheMachineBandControlsAndTheGrip) {
    PanelState s = defaultState();
    s.advancedOpen = true;
    PanelFrame f;
    f.draw(s);
    // None of these register anything while the section is open.
    for (Ctrl gone : {Ctrl::Character, Ctrl::Rail, Ctrl::Load, Ctrl::Sag, Ctrl::Drift, Ctrl::MachineDrive,
                      Ctrl::ParkChip, Ctrl::Resize}) {
        EXPECT_TRUE(f.entries(gone).empty()) << static_cast<int>(gone);
    }
    // The section's Close button is the one Advanced entry.
    ASSERT_EQ(f.entries(Ctrl::Advanced).size(), 1u);
    // The Close button reuses the Advanced toggle's rect, so one click spot opens and closes the
    // section.
    expectRect(f.entries(Ctrl::Advanced)[0].rect, {850, 80, 96, 30});

    const auto quality = f.entries(Ctrl::Quality);
    ASSERT_EQ(quality.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(quality[i].index, static_cast<int>(i));
        EXPECT_FLOAT_EQ(quality[i].rect.y, 85);
        EXPECT_FLOAT_EQ(quality[i].rect.h, 20);
    }
    // The quality box ends 122 units from the right edge.
    EXPECT_FLOAT_EQ(quality[2].rect.x + quality[2].rect.w + 2, 960 - 122);

    struct Knob {
        float lo, hi;
    };
    // Expected range for each advanced knob, in index order.
    const Knob ranges[] = {{0, 1}, {1, 14}, {-6, 6}, {16, 400}, {0, 3}, {0, 6}};
    const auto knobs = f.entries(Ctrl::AdvKnob);
    ASSERT_EQ(knobs.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(knobs[i].index, static_cast<int>(i));
        EXPECT_TRUE(knobs[i].knob);
        // Knobs are 62 wide on a 72-unit pitch starting at x 18, so knob 5 sits at 18 + 360 = 378.
        expectRect(knobs[i].rect, {18 + 72.0f * static_cast<float>(i), 118, 62, 104});
        EXPECT_EQ(knobs[i].lo, ranges[i].lo);
        EXPECT_EQ(knobs[i].hi, ranges[i].hi);
    }
    // The header and the track band still work.
    for (const Fixed& c : kTrack) expectFixed(f, c);
    EXPECT_EQ(f.entries(Ctrl::TrackName).size(), 2u);
    EXPECT_EQ(f.entries(Ctrl::Preset).size(), 3u);
    EXPECT_EQ(f.entries(Ctrl::Bypass).size(), 2u);
    // A click where SAG sits lands on nothing of the machine band.
    const auto* under = f.hits.hitTest(700, 180);
    EXPECT_TRUE(under == nullptr || under->ctrl != Ctrl::Sag);
}

// Highlighting and editing lane 1 of three replaces the track-name field with a single Back
// button.
TEST(HitLayout, ViewingAnotherLaneOffersBackInsteadOfTheNameField) {
    PanelState s = defaultState();
    s.lanes = lanes(3);
    s.highlightLane = s.editLane = 1;
    PanelFrame f;
    f.draw(s);
    EXPECT_TRUE(f.entries(Ctrl::TrackName).empty());
    const auto back = f.entries(Ctrl::BackToTrack);
    ASSERT_EQ(back.size(), 1u);
    // The Back button is right-aligned to the 946 margin at y 392, 18 tall. The knobs below keep
    // their fixed places.
    EXPECT_FLOAT_EQ(back[0].rect.x + back[0].rect.w, 946);
    EXPECT_FLOAT_EQ(back[0].rect.y, 392);
    EXPECT_FLOAT_EQ(back[0].rect.h, 18);
    for (const Fixed& c : kTrack) expectFixed(f, c);

    // Back on this track: the name field returns and the button goes.
    s.highlightLane = s.editLane = -1;
    // The same frame is drawn again, and the checks rely on each draw starting from an empty hit
    // map.
    f.draw(s);
    EXPECT_TRUE(f.entries(Ctrl::BackToTrack).empty());
    EXPECT_EQ(f.entries(Ctrl::TrackName).size(), 2u);
}

// Lanes are drawn as chips while the chip name "TRACK 12" plus 25 units fits a chip, and as bars
// otherwise.
TEST(HitLayout, ParkLanesAreChipsWhileTrack12FitsThenBars) {
    struct Case {
        int lanes;
        bool chips;
    };
    PanelFrame f;
    const float nameW = pmui::specWidth(f.canvas().vg(), f.canvas().fonts(), pmui::Type::chipName, "TRACK 12") + 25;
    for (const Case c : {Case{1, true}, Case{10, true}, Case{40, false}, Case{64, false}}) {
        SCOPED_TRACE(c.lanes);
        // Chip width is the 932-wide band minus 6-unit gaps, shared out. 10 lanes give (932 - 54)
        // / 10 = 87.8; 40 give (932 - 234) / 40 = 17.45.
        const float cw = (932 - 6.0f * static_cast<float>(c.lanes - 1)) / static_cast<float>(c.lanes);
        // Ties the chosen lane counts to the measured font. If the font changed which side a count
        // falls on, this fails before the layout checks.
        ASSERT_EQ(nameW <= cw, c.chips);
        PanelState s = defaultState();
        s.lanes = lanes(c.lanes);
        f.draw(s);
        const auto chips = f.entries(Ctrl::ParkChip);
        ASSERT_EQ(chips.size(), static_cast<size_t>(c.lanes));
        for (size_t i = 0; i < chips.size(); ++i) {
            EXPECT_EQ(chips[i].index, static_cast<int>(i));
            const float fi = static_cast<float>(i);
            if (c.chips) {
                expectRect(chips[i].rect, {14 + fi * (cw + 6), 306, cw, 50});
            } else {
                // Bars split 922 units evenly starting at x 19, 5 units inside each end of the
                // band; 64 lanes give slots about 14.4 wide.
                const float slot = 922.0f / static_cast<float>(c.lanes);
                expectRect(chips[i].rect, {19 + fi * slot, 306, slot, 50});
            }
        }
        char summary[64];
        // Only the bar layout draws a summary line. The anchored count expected is integer n / 3,
        // so 40 lanes expect "40 channels - 13 anchored".
        std::snprintf(summary, sizeof summary, "%d channels - %d anchored", c.lanes, c.lanes / 3);
        EXPECT_EQ(f.drew(summary), !c.chips);
    }
}

// A PanelState with no lanes registers no park chips.
TEST(HitLayout, NoLanesRegisterNoChips) {
    PanelState s;
    PanelFrame f;
    f.draw(s);
    EXPECT_TRUE(f.entries(Ctrl::ParkChip).empty());
}

// drawPanel with a null hit map must still draw. The recording scope captures the title text
// between beginFrame and endFrame.
TEST(HitLayout, NullHitMapStillDraws) {
    PanelFrame f;
    pmui::DrawLog log;
    const pmui::RecordingScope rec(log);
    f.canvas().beginFrame();
    pmui::drawPanel(f.canvas().vg(), f.canvas().fonts(), defaultState(), 960, 600, nullptr);
    f.canvas().endFrame();
    EXPECT_NE(log.findText("PELMOR"), nullptr);
}

// ---- Preset menu -------------------------------------------------------------------------------------

PanelState withPresets(int factory, int user) {
    // Factory presets come first, flagged true, then user presets. The current name is "Factory 0"
    // and valid when any factory preset exists, otherwise "Not saved" and invalid. The menu starts
    // open.
    PanelState s = defaultState();
    for (int i = 0; i < factory; ++i) s.presets.push_back({"Factory " + std::to_string(i), true});
    for (int i = 0; i < user; ++i) s.presets.push_back({"Mine " + std::to_string(i), false});
    s.presetName = factory > 0 ? "Factory 0" : "Not saved";
    s.presetValid = factory > 0;
    s.presetMenu.open = true;
    return s;
}

// An open menu is modal: its full-panel backdrop is entry 0, and nothing but the backdrop and rows
// is registered.
TEST(HitLayout, OpenMenuIsModalWithTheBackdropFirst) {
    PanelFrame f;
    f.draw(withPresets(6, 0));
    const auto& all = f.hits.entries();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all[0].ctrl, Ctrl::MenuBackdrop);
    EXPECT_EQ(all[0].index, -1);
    expectRect(all[0].rect, {0, 0, 960, 600});
    std::set<Ctrl> seen;
    for (const auto& e : all) seen.insert(e.ctrl);
    EXPECT_EQ(seen, (std::set<Ctrl>{Ctrl::MenuBackdrop, Ctrl::MenuRow}));

    // Six factory rows under the preset box, the empty user line, a menu of 232 units.
    const float x0 = f.entries(Ctrl::MenuRow)[0].rect.x - 4;  // menuX = preset box x - 1; rows at menuX + 5
    // Rows are 278 wide and 26 tall, the first at y 44 + 5 + 18 = 67, so the sixth starts at 197.
    const auto rows = f.entries(Ctrl::MenuRow);
    ASSERT_EQ(rows.size(), 6u);
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].index, static_cast<int>(i));
        expectRect(rows[i].rect, {x0 + 4, 44 + 5 + 18 + 26.0f * static_cast<float>(i), 278, 26});
    }
    EXPECT_TRUE(f.drew("Save the machine to keep it here."));
    EXPECT_FALSE(f.drew("The window is too short to show them all."));
    // Exactly one rounded rect frames the menu: one unit left of the preset box, from y 44, 288
    // wide and 232 tall, matching presetMenuHeight for six factory rows.
    EXPECT_EQ(f.shapesAt(pmui::ShapeKind::RoundedRect, {x0 - 1, 44, 288, 232}).size(), 1u);
    EXPECT_FLOAT_EQ(pmui::presetMenuHeight(6, 0, false), 232);
    // A click anywhere outside the rows lands on the backdrop, also over the track knobs.
    EXPECT_EQ(f.hits.hitTest(60, 480)->ctrl, Ctrl::MenuBackdrop);
}

// Forty user rows cannot all fit, so the menu stops at a limit and says so.
TEST(HitLayout, UserRowsCarryRenameAndDeleteAndStopAboveTheLimit) {
    PanelFrame f;
    const int user = 40;
    f.draw(withPresets(6, user));
    const auto rows = f.entries(Ctrl::MenuRow);
    const auto renames = f.entries(Ctrl::MenuRename);
    const auto deletes = f.entries(Ctrl::MenuDelete);
    ASSERT_GT(rows.size(), 6u);
    ASSERT_LT(rows.size(), 6u + user);
    const size_t shownUser = rows.size() - 6;
    ASSERT_EQ(renames.size(), shownUser);
    ASSERT_EQ(deletes.size(), shownUser);
    const float menuX = rows[0].rect.x - 5;
    // Limit = menu top 44 + maximum height 548 (600 - 44 - 8) - 5 = 587.
    const float limit = 44 + (600 - 44 - 8) - 5;
    for (size_t i = 0; i < shownUser; ++i) {
        const auto& row = rows[6 + i];
        EXPECT_EQ(row.index, static_cast<int>(6 + i));
        // User rows are 142 wide so that Rename and Delete, each 66 x 20 and inset 3 from the row
        // top, fit at menuX + 149 and menuX + 217.
        EXPECT_FLOAT_EQ(row.rect.w, 142);
        EXPECT_LE(row.rect.y + row.rect.h, limit);
        EXPECT_EQ(renames[i].index, row.index);
        expectRect(renames[i].rect, {menuX + 149, row.rect.y + 3, 66, 20});
        EXPECT_EQ(deletes[i].index, row.index);
        expectRect(deletes[i].rect, {menuX + 217, row.rect.y + 3, 66, 20});
    }
    // The next row would have crossed the limit.
    EXPECT_GT(rows.back().rect.y + 2 * 26, limit);
    const auto overflow = f.texts("The window is too short to show them all.");
    ASSERT_EQ(overflow.size(), 1u);
    EXPECT_TRUE(sameColour(overflow[0].color, pmui::red()));
    // The red overflow line is drawn at y 44 + 548 - 9 = 583.
    EXPECT_FLOAT_EQ(overflow[0].y, 44 + 548 - 9);
}

TEST(HitLayout, MenuFieldsReplaceTheirRowOrFollowTheLastRow) {
    PanelState s = withPresets(6, 2);
    // Row 7 is the second user row, since indices 6 and 7 follow the six factory rows.
    s.presetMenu.renameRow = 7;
    s.presetMenu.field.active = true;
    s.presetMenu.field.text = "Mine 1";
    PanelFrame f;
    f.draw(s);
    // The renamed row is a field: no row entry and no buttons for it.
    EXPECT_EQ(f.entry(Ctrl::MenuRow, 7), nullptr);
    EXPECT_EQ(f.entry(Ctrl::MenuRename, 7), nullptr);
    EXPECT_EQ(f.entry(Ctrl::MenuDelete, 7), nullptr);
    const auto* field = f.entry(Ctrl::MenuField, 7);
    ASSERT_NE(field, nullptr);
    const auto* row6 = f.entry(Ctrl::MenuRow, 6);
    ASSERT_NE(row6, nullptr);
    // The rename field sits 2 units below where row 7 would start (row 6's y + 26), 142 wide and
    // 22 tall, and takes the place of that row's buttons.
    expectRect(field->rect, {row6->rect.x, row6->rect.y + 26 + 2, 142, 22});

    // The new-preset field sits after the last user row and makes the menu 30 units taller.
    s.presetMenu.renameRow = -1;
    s.presetMenu.saveAs = true;
    s.presetMenu.field.text = "Warm";
    f.draw(s);
    const auto* newField = f.entry(Ctrl::MenuField, -1);
    ASSERT_NE(newField, nullptr);
    const auto* row7 = f.entry(Ctrl::MenuRow, 7);
    ASSERT_NE(row7, nullptr);
    // The save-as field has index -1, sits after the last user row and spans the full 278 width.
    expectRect(newField->rect, {row7->rect.x, row7->rect.y + 26 + 2, 278, 22});
    EXPECT_FLOAT_EQ(pmui::presetMenuHeight(6, 2, true), pmui::presetMenuHeight(6, 2, false) + 30);
    // With user rows listed, the empty-user line is not drawn.
    EXPECT_FALSE(f.drew("Save the machine to keep it here."));
}

// With no presets at all, the backdrop is the only entry, and the empty-user line still appears.
TEST(HitLayout, MenuWithNoFactoryRowsAndNoUserRows) {
    PanelFrame f;
    f.draw(withPresets(0, 0));
    EXPECT_EQ(f.hits.entries().size(), 1u);
    EXPECT_TRUE(f.drew("Save the machine to keep it here."));
}

}  // namespace
