// Editing operations of the single-line UTF-8 text field, the commit rule and the caret blink.

#include <gtest/gtest.h>

#include <string>

#include "pmui/HeadlessContext.h"
#include "pmui/NameEdit.h"

namespace {

using pmui::NameEdit;

// A field holding `text` with the caret and anchor given (both at the end by default).
NameEdit field(const std::string& text, int caret = -1, int anchor = -1) {
    // Builds an active field directly instead of through neBegin, so a case can start from any
    // caret and anchor, including an offset inside a character or past the end, as the last table
    // rows need.
    NameEdit e;
    e.active = true;
    e.text = text;
    // A negative caret means the end of the text in bytes, so field("Straß") puts the caret at 6,
    // not at the character count 5.
    e.caret = caret < 0 ? static_cast<int>(text.size()) : caret;
    // A negative anchor follows the caret and gives no selection; an anchor on either side of the
    // caret gives a selection whichever way round the two lie.
    e.anchor = anchor < 0 ? e.caret : anchor;
    return e;
}

// One table row: the starting field (-1 for caret or anchor as in field), the operation and its
// input, what the operation must return, and the text, caret and anchor it must leave.
struct EditCase {
    const char* what;
    std::string text;
    int caret;
    int anchor;
    // Operation: 'b' backspace, 'd' delete, 'l'/'r' move, 'L'/'R' move extending, 'a' select all,
    // 'i' insert `insert`.
    char op;
    // Read only by 'i'; nullptr there checks that inserting null changes nothing.
    const char* insert;
    bool changed;
    std::string wantText;
    int wantCaret;
    int wantAnchor;
};

class NameEditOps : public ::testing::TestWithParam<EditCase> {};

TEST_P(NameEditOps, EditsBytesOnCharacterBoundaries) {
    const EditCase& c = GetParam();
    NameEdit e = field(c.text, c.caret, c.anchor);
    // Starts true because moves and select all return nothing; their rows list changed as true so
    // the shared check below still passes.
    bool changed = true;
    switch (c.op) {
        case 'b':
            changed = pmui::neBackspace(e);
            break;
        case 'd':
            changed = pmui::neDelete(e);
            break;
        case 'l':
            pmui::neMove(e, -1, false);
            break;
        case 'r':
            pmui::neMove(e, 1, false);
            break;
        case 'L':
            pmui::neMove(e, -1, true);
            break;
        case 'R':
            pmui::neMove(e, 1, true);
            break;
        case 'a':
            pmui::neSelectAll(e);
            break;
        case 'i':
            // The size rows below depend on this limit being 39 bytes: 38 bytes plus one is taken,
            // and 38 plus a two-byte character is refused whole.
            changed = pmui::neInsert(e, c.insert, pmui::kNameMaxBytes);
            break;
        default:
            // FAIL returns from the test body, so an unknown op skips the checks below instead of
            // comparing an untouched field.
            FAIL() << "unknown op";
    }
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(e.text, c.wantText);
    EXPECT_EQ(e.caret, c.wantCaret);
    EXPECT_EQ(e.anchor, c.wantAnchor);
}

// Six bytes but five characters, so the offset 5 used in a later row falls inside ß.
const std::string kEszett = "Stra\xC3\x9F";      // "Straß": ß takes bytes 4..5
const std::string k38(38, 'x');                  // one byte below the limit
const std::string kTwoByte = "\xC3\xA9";         // é
const std::string kThreeByte = "\xE2\x80\x94";   // —
const std::string kEuro = "\xE2\x82\xAC";        // €
// Four bytes is the longest UTF-8 sequence, so the rows using it check that backspace, delete and
// moves step over a whole four-byte character.
const std::string kGuitar = "\xF0\x9F\x8E\xB8";  // a four-byte emoji

// Reading rows: "backspace between euro and emoji" starts at byte 6, after the 3-byte dash and
// 3-byte euro, removes bytes 3..5 and leaves caret 3. "A full field takes text over its selection"
// drops selected bytes 37..38 and adds 2, ending at 39 within the limit; selecting only byte 38
// would end at 40 and is refused with caret and anchor untouched. In "offsets inside a character",
// caret 5 moves back to 4, so backspace removes the 'a' at byte 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, NameEditOps,
    ::testing::Values(
        EditCase{"backspace one byte", "Bass", -1, -1, 'b', nullptr, true, "Bas", 3, 3},
        EditCase{"backspace removes both bytes of ß", kEszett, -1, -1, 'b', nullptr, true, "Stra", 4, 4},
        EditCase{"backspace at the start", "abc", 0, 0, 'b', nullptr, false, "abc", 0, 0},
        EditCase{"backspace erases the selection", "abcdef", 1, 4, 'b', nullptr, true, "aef", 1, 1},
        EditCase{"delete before ß removes both bytes", kEszett, 4, 4, 'd', nullptr, true, "Stra", 4, 4},
        EditCase{"delete at the end", "abc", -1, -1, 'd', nullptr, false, "abc", 3, 3},
        EditCase{"delete erases a reversed selection", "abcdef", 4, 1, 'd', nullptr, true, "aef", 1, 1},
        EditCase{"left over a two-byte character", kEszett, -1, -1, 'l', nullptr, true, kEszett, 4, 4},
        EditCase{"right over a two-byte character", kEszett, 4, 4, 'r', nullptr, true, kEszett, 6, 6},
        EditCase{"backspace removes all three bytes of the dash", "a" + kThreeByte, -1, -1, 'b', nullptr, true, "a", 1,
                 1},
        EditCase{"backspace removes all four bytes of an emoji", "a" + kGuitar, -1, -1, 'b', nullptr, true, "a", 1, 1},
        EditCase{"backspace between euro and emoji", kThreeByte + kEuro + kGuitar, 6, 6, 'b', nullptr, true,
                 kThreeByte + kGuitar, 3, 3},
        EditCase{"delete before euro removes three bytes", kEuro + "b", 0, 0, 'd', nullptr, true, "b", 0, 0},
        EditCase{"delete before an emoji removes four bytes", "a" + kGuitar + "b", 1, 1, 'd', nullptr, true, "ab", 1,
                 1},
        EditCase{"left over euro", "a" + kEuro, -1, -1, 'l', nullptr, true, "a" + kEuro, 1, 1},
        EditCase{"left over an emoji", "a" + kGuitar, -1, -1, 'l', nullptr, true, "a" + kGuitar, 1, 1},
        EditCase{"right over the dash", kThreeByte + "a", 0, 0, 'r', nullptr, true, kThreeByte + "a", 3, 3},
        EditCase{"right over an emoji", kGuitar + "a", 0, 0, 'r', nullptr, true, kGuitar + "a", 4, 4},
        EditCase{"shift+left over an emoji extends", "x" + kGuitar, -1, -1, 'L', nullptr, true, "x" + kGuitar, 1, 5},
        EditCase{"left at the start stays", "abc", 0, 0, 'l', nullptr, true, "abc", 0, 0},
        EditCase{"right at the end stays", "abc", -1, -1, 'r', nullptr, true, "abc", 3, 3},
        EditCase{"left collapses a selection to its left end", "abcdef", 4, 1, 'l', nullptr, true, "abcdef", 1, 1},
        EditCase{"right collapses a selection to its right end", "abcdef", 1, 4, 'r', nullptr, true, "abcdef", 4, 4},
        EditCase{"shift+left extends", "abc", 2, 3, 'L', nullptr, true, "abc", 1, 3},
        EditCase{"shift+right over ß extends", kEszett, 4, 4, 'R', nullptr, true, kEszett, 6, 4},
        EditCase{"select all", "abc", 1, 1, 'a', nullptr, true, "abc", 3, 0},
        EditCase{"insert at the caret", "ac", 1, 1, 'i', "b", true, "abc", 2, 2},
        EditCase{"insert replaces the selection", "hello", 5, 0, 'i', "x", true, "x", 1, 1},
        EditCase{"insert drops control bytes", "a", -1, -1, 'i', "b\tc\x7f\x01", true, "abc", 3, 3},
        EditCase{"insert of control bytes only changes nothing", "a", -1, -1, 'i', "\r\n", false, "a", 1, 1},
        EditCase{"insert of nothing", "a", -1, -1, 'i', "", false, "a", 1, 1},
        EditCase{"insert of null", "a", -1, -1, 'i', nullptr, false, "a", 1, 1},
        EditCase{"one byte fits into 38", k38, -1, -1, 'i', "y", true, k38 + "y", 39, 39},
        EditCase{"two bytes into 38 are refused whole", k38, -1, -1, 'i', kTwoByte.c_str(), false, k38, 38, 38},
        EditCase{"three bytes into 37 are refused whole", std::string(37, 'x'), -1, -1, 'i', kThreeByte.c_str(), false,
                 std::string(37, 'x'), 37, 37},
        EditCase{"a full field takes text over its selection", std::string(39, 'x'), 39, 37, 'i', kTwoByte.c_str(),
                 true, std::string(37, 'x') + kTwoByte, 39, 39},
        EditCase{"text past the limit over a selection is refused", std::string(39, 'x'), 39, 38, 'i', kTwoByte.c_str(),
                 false, std::string(39, 'x'), 39, 38},
        EditCase{"offsets inside a character are moved to its start", kEszett, 5, 5, 'b', nullptr, true, "Str\xC3\x9F",
                 3, 3},
        EditCase{"offsets past the end are brought back", "abc", 9, 9, 'b', nullptr, true, "ab", 2, 2}),
    [](const ::testing::TestParamInfo<EditCase>& p) {
        // gtest accepts only letters, digits and underscores in parameter names, so every other
        // character becomes '_': "select all" gives "select_all"; the descriptions must also stay
        // distinct.
        std::string name = p.param.what;
        for (char& ch : name) {
            // The cast keeps isalnum away from negative char values, which it does not accept.
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

// neSelectAll sets anchor 0 and caret at the end, so the insert replaces all 10 bytes and leaves
// caret 1 with nothing selected.
TEST(NameEdit, SelectAllThenTypingReplacesEverything) {
    NameEdit e = field("Lead Vocal", 3, 3);
    pmui::neSelectAll(e);
    ASSERT_TRUE(pmui::neInsert(e, "x", pmui::kNameMaxBytes));
    EXPECT_EQ(e.text, "x");
    EXPECT_EQ(e.caret, 1);
    EXPECT_FALSE(e.hasSelection());
}

// Two shift+lefts from the end of "abc" move the caret from 3 to 2 to 1 with the anchor held at 3;
// a plain left then collapses to the selection's left end at 1 rather than stepping on to 0.
TEST(NameEdit, ShiftLeftTwiceThenLeftCollapsesToTheSelectionStart) {
    NameEdit e = field("abc");
    pmui::neMove(e, -1, true);
    pmui::neMove(e, -1, true);
    EXPECT_EQ(e.text.substr(std::min(e.caret, e.anchor), 2), "bc");
    EXPECT_EQ(e.caret, 1);
    EXPECT_EQ(e.anchor, 3);
    pmui::neMove(e, -1, false);
    EXPECT_EQ(e.caret, 1);
    EXPECT_EQ(e.anchor, 1);
}

// neBegin opens the field on the given text with all of it selected, anchor 0 and caret at byte 5,
// and the caret shown at once; neReset closes the field and empties its text, caret and anchor.
TEST(NameEdit, BeginSelectsAllAndResetEmpties) {
    NameEdit e;
    pmui::neBegin(e, "Drums");
    EXPECT_TRUE(e.active);
    EXPECT_EQ(e.anchor, 0);
    EXPECT_EQ(e.caret, 5);
    EXPECT_TRUE(e.caretOn);
    pmui::neReset(e);
    EXPECT_FALSE(e.active);
    EXPECT_TRUE(e.text.empty());
    EXPECT_EQ(e.caret, 0);
    EXPECT_EQ(e.anchor, 0);
}

// typed is the field's text, current is the stored name, and fallback is what the commit yields
// when both are empty after trimming.
struct CommitCase {
    const char* typed;
    const char* current;
    const char* fallback;
    const char* want;
    bool changed;
};

class NameCommitCases : public ::testing::TestWithParam<CommitCase> {};

// The rows fix the rule: spaces and tabs are trimmed at both ends only, so "in ner" keeps its
// inner space and differs from "inner". A text that is empty after trimming keeps the current
// name, or the fallback if that is empty too, and both count as unchanged; changed is true only
// when the result differs from current.
TEST_P(NameCommitCases, TrimsAndComparesWithTheCurrentValue) {
    const CommitCase& c = GetParam();
    const NameEdit e = field(c.typed);
    const pmui::NameCommit r = pmui::neCommit(e, c.current, c.fallback);
    EXPECT_EQ(r.value, c.want);
    EXPECT_EQ(r.changed, c.changed);
}

INSTANTIATE_TEST_SUITE_P(Cases, NameCommitCases,
                         ::testing::Values(CommitCase{"  Vox\t ", "Track 3", "Pelmor", "Vox", true},
                                           CommitCase{"Track 3", "Track 3", "Pelmor", "Track 3", false},
                                           CommitCase{" Track 3 ", "Track 3", "Pelmor", "Track 3", false},
                                           CommitCase{"", "Track 3", "Pelmor", "Track 3", false},
                                           CommitCase{" \t ", "Track 3", "Pelmor", "Track 3", false},
                                           CommitCase{"", "", "Pelmor", "Pelmor", false},
                                           CommitCase{"Bus", "", "Pelmor", "Bus", true},
                                           CommitCase{"in ner", "inner", "Pelmor", "in ner", true}));

// Each x goes to the nearest boundary: 19 is 9 from 10 and 11 from 30, so byte 1; 21 is 9 from 30,
// so byte 3. Byte 2, inside ß, is never a candidate.
TEST(NameEdit, OffsetAtXPicksTheNearestBoundary) {
    // Every byte 10 units wide: boundaries of "aßc" at 0, 1, 3, 4 bytes lie at 0, 10, 30, 40.
    const std::string s =
        "a\xC3\x9F"
        "c";
    // The text pointer is ignored; width depends on the byte count alone, which makes every prefix
    // width predictable.
    auto width = [](const char*, int bytes) { return 10.0f * static_cast<float>(bytes); };
    struct {
        float x;
        int want;
    } cases[] = {{-50.0f, 0}, {0.0f, 0},  {4.9f, 0},  {5.0f, 0} /* tie: the earlier wins */,
                 {5.1f, 1},   {19.0f, 1}, {21.0f, 3}, {34.0f, 3},
                 {36.0f, 4},  {500.0f, 4}};
    for (const auto& c : cases) EXPECT_EQ(pmui::offsetAtX(s, c.x, width), c.want) << "x " << c.x;
    // An empty string has only offset 0, whatever x is.
    EXPECT_EQ(pmui::offsetAtX(std::string(), 30.0f, width), 0);
}

// Measures with the real track-name font in a headless canvas, so the expected offsets are built
// from measured prefix widths rather than fixed numbers; byte 3 lies inside ß and is never
// measured.
TEST(NameEdit, NameOffsetAtXMeasuresInTheTrackNameStyle) {
    pmui::HeadlessCanvas canvas;
    ASSERT_NE(canvas.vg(), nullptr);
    const std::string s = "Wi\xC3\x9F";  // "Wiß": boundaries at 0, 1, 2, 4 bytes
    const float w1 = pmui::trackNamePrefixWidth(canvas.vg(), canvas.fonts(), s.c_str(), 1);
    const float w2 = pmui::trackNamePrefixWidth(canvas.vg(), canvas.fonts(), s.c_str(), 2);
    const float w4 = pmui::trackNamePrefixWidth(canvas.vg(), canvas.fonts(), s.c_str(), 4);
    ASSERT_GT(w1, 0.0f);
    ASSERT_GT(w2, w1);
    ASSERT_GT(w4, w2);
    // Just past the midpoint of w1 and w2 picks 2, and just under w4 picks 4 because the last
    // boundary is closer than w2.
    struct {
        float x;
        int want;
    } cases[] = {{0.0f, 0},       {w1 * 0.4f, 0},  {w1, 1},       {(w1 + w2) / 2 + 0.01f, 2},
                 {w2 + 0.01f, 2}, {w4 - 0.01f, 4}, {w4 + 100, 4}, {-10.0f, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(pmui::nameOffsetAtX(canvas.vg(), canvas.fonts(), s, c.x), c.want) << "x " << c.x;
    }
    EXPECT_EQ(pmui::nameOffsetAtX(canvas.vg(), canvas.fonts(), std::string(), 12.0f), 0);
    // A null drawing context measures as zero rather than failing.
    EXPECT_EQ(pmui::trackNamePrefixWidth(nullptr, canvas.fonts(), s.c_str(), 2), 0.0f);
}

// Starting from phase 0 with the field active, about half of the frames are on; the 2-frame
// tolerance absorbs where the two halves of each cycle fall between frames.
TEST(NameEdit, CaretBlinksOnAndOffOverItsCycle) {
    NameEdit e = field("abc");
    float phase = 0.0f;
    int onFrames = 0;
    int offFrames = 0;
    // Two whole cycles of 1.06 s at 60 frames per second.
    for (int frame = 0; frame < 127; ++frame) {
        // Each call advances the phase by one frame and wraps it, so the phase must stay below
        // kBlinkCycle after every step.
        pmui::advanceBlink(e, true, phase);
        (e.caretOn ? onFrames : offFrames)++;
        EXPECT_LT(phase, pmui::kBlinkCycle);
    }
    EXPECT_NEAR(onFrames, 63, 2);
    EXPECT_NEAR(offFrames, 64, 2);

    // A selection keeps the caret shown through the off half.
    NameEdit selected = field("abc", 3, 0);
    // 0.7 s lies in the off half of the cycle, where a field with no selection would hide the
    // caret.
    phase = 0.7f;
    pmui::advanceBlink(selected, true, phase);
    EXPECT_TRUE(selected.caretOn);

    // Passing false as the second argument resets the phase to 0.
    pmui::advanceBlink(e, false, phase);
    EXPECT_EQ(phase, 0.0f);
}

}  // namespace
