// Text in the panel's roles: the role table's sizes, rounded letter spacing and faces, case,
// alignment, the double strike, wrapping and shortening with an ellipsis.

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "DrawTestSupport.h"
#include "pmui/Draw.h"
#include "pmui/HeadlessContext.h"

namespace pmui {
namespace {

using drawtest::DrawFixture;

// Which of the three loaded faces a role should resolve to; it is turned into a face id only at
// run time, once the fixture's canvas has loaded its fonts.
enum class Face { Regular, Bold, Mono };

// One row of the role table. `role` is a reference so that the recorded DrawnText::role can be
// compared by address with the table entry.
struct RoleCase {
    const char* name;
    const TypeSpec& role;
    float px;
    float space;
    bool caps;
    Face face;
};
// gtest uses this to print a case by its name in failure messages.
void PrintTo(const RoleCase& c, std::ostream* os) { *os << c.name; }

class RoleTableTest : public DrawFixture, public ::testing::WithParamInterface<RoleCase> {};

// Sizes are drawn at 1.2 x nominal; tracking rounds half up to whole units, and tracking below
// one half draws no spacing at all.
TEST_P(RoleTableTest, SizeSpacingCaseAndFace) {
    const RoleCase& c = GetParam();
    EXPECT_FLOAT_EQ(c.role.fontSize(), c.px);
    EXPECT_FLOAT_EQ(c.role.appliedSpacing(), c.space);
    EXPECT_EQ(c.role.caps != 0, c.caps);
    // Maps the expected Face onto the ids the headless canvas actually loaded.
    const int face = c.face == Face::Mono ? fonts().mono : c.face == Face::Bold ? fonts().bold : fonts().regular;
    EXPECT_EQ(faceFor(fonts(), c.role), face);

    // One call must produce exactly one log entry, which then holds the resolved font, size,
    // spacing and the text as drawn.
    specText(vg(), fonts(), c.role, 10.0f, 20.0f, textHi(), "ab");
    ASSERT_EQ(log_.texts.size(), 1u);
    const DrawnText& t = log_.texts[0];
    EXPECT_EQ(t.font, face);
    EXPECT_FLOAT_EQ(t.size, c.px);
    EXPECT_FLOAT_EQ(t.spacing, c.space);
    // Caps roles record the upper-cased text, so the log shows what reached the renderer, not what
    // was passed in.
    EXPECT_EQ(t.text, c.caps ? "AB" : "ab");
    EXPECT_EQ(t.role, &c.role);
}

// CaseName gives each instance its row's name, e.g.
// Roles/RoleTableTest.SizeSpacingCaseAndFace/pillAll.
INSTANTIATE_TEST_SUITE_P(Roles, RoleTableTest,
                         ::testing::Values(RoleCase{"trackName", Type::trackName, 14.4f, 0, false, Face::Bold},
                                           RoleCase{"pillAll", Type::pillAll, 10.2f, 1, true, Face::Bold},
                                           RoleCase{"wordmark", Type::wordmark, 26.4f, 3, false, Face::Bold},
                                           RoleCase{"byline", Type::byline, 10.8f, 1, true, Face::Regular},
                                           RoleCase{"bandSub", Type::bandSub, 12.6f, 1, false, Face::Regular},
                                           RoleCase{"legend", Type::legend, 12.0f, 2, true, Face::Bold},
                                           RoleCase{"charDesc", Type::charDesc, 13.2f, 0, false, Face::Regular},
                                           RoleCase{"pill", Type::pill, 12.0f, 1, true, Face::Bold},
                                           RoleCase{"railTick", Type::railTick, 9.6f, 0, false, Face::Mono},
                                           RoleCase{"knobNote", Type::knobNote, 11.4f, 0, false, Face::Regular},
                                           RoleCase{"lockedTitle", Type::lockedTitle, 11.4f, 2, true, Face::Bold},
                                           RoleCase{"lockedValue", Type::lockedValue, 18.0f, 0, false, Face::Mono},
                                           RoleCase{"nameSrc", Type::nameSrc, 11.4f, 0, false, Face::Regular},
                                           RoleCase{"infoKey", Type::infoKey, 12.6f, 1, true, Face::Bold},
                                           RoleCase{"anchorTitle", Type::anchorTitle, 13.2f, 2, true, Face::Bold},
                                           RoleCase{"pmName", Type::pmName, 13.8f, 0, false, Face::Bold}),
                         drawtest::CaseName());

// Spacing is really applied: each glyph advances by the rounded spacing more than without it.
TEST_F(DrawFixture, LetterSpacingWidensEachGlyphByTheRoundedUnits) {
    struct Case {
        TypeSpec role;
        float perGlyph;
    };
    // The per-glyph values match the applied spacings in the role table: trackName 0, bandSub 1,
    // legend 2, wordmark 3.
    const Case cases[] = {{Type::trackName, 0}, {Type::bandSub, 1}, {Type::legend, 2}, {Type::wordmark, 3}};
    for (const Case& c : cases) {
        // A copy with tracking zeroed differs from the role only in its spacing, so the width
        // difference is the spacing alone: four glyphs at legend's 2 units gives 8.
        TypeSpec plain = c.role;
        plain.tracking = 0;
        const float spaced = specWidth(vg(), fonts(), c.role, "ABCD");
        const float unspaced = specWidth(vg(), fonts(), plain, "ABCD");
        EXPECT_NEAR(spaced - unspaced, 4 * c.perGlyph, 0.01f) << "size " << c.role.size;
    }
}

TEST_F(DrawFixture, CapsUpperCasesAsciiOnlyForMeasuringAndDrawing) {
    // legend is a caps role, so mixed and upper case measure the same; charDesc is not, so lower
    // case stays narrower.
    EXPECT_FLOAT_EQ(specWidth(vg(), fonts(), Type::legend, "Quality"),
                    specWidth(vg(), fonts(), Type::legend, "QUALITY"));
    EXPECT_LT(specWidth(vg(), fonts(), Type::charDesc, "quality"), specWidth(vg(), fonts(), Type::charDesc, "QUALITY"));
    // Only a to z are converted: the multibyte ß and · pass through unchanged, which gives "STRAßE
    // · 2".
    specText(vg(), fonts(), Type::legend, 0, 0, textMid(), "straße · 2");
    ASSERT_EQ(log_.texts.size(), 1u);
    EXPECT_EQ(log_.texts[0].text, "STRAßE · 2");

    // Longer than any label: converted all the same.
    const std::string longText = std::string(300, 'k') + "é";
    specText(vg(), fonts(), Type::legend, 0, 0, textMid(), longText.c_str());
    ASSERT_EQ(log_.texts.size(), 2u);
    EXPECT_EQ(log_.texts[1].text, std::string(300, 'K') + "é");
    // Measuring must convert the case exactly as drawing does: the width of the lower-case input
    // equals the width of the upper-case text that was drawn.
    EXPECT_FLOAT_EQ(specWidth(vg(), fonts(), Type::legend, longText.c_str()),
                    specWidth(vg(), fonts(), Type::legend, log_.texts[1].text.c_str()));
}

TEST_F(DrawFixture, NullAndEmptyTextsDrawNothingAndMeasureZero) {
    // Both the null pointer and the empty string go through all four entry points, including right
    // alignment and wrapping.
    for (const char* text : {static_cast<const char*>(nullptr), ""}) {
        EXPECT_EQ(specWidth(vg(), fonts(), Type::pill, text), 0.0f);
        specText(vg(), fonts(), Type::pill, 5, 5, textHi(), text, NVG_ALIGN_RIGHT);
        // No lines were drawn, so the wrapped height is 0.
        EXPECT_EQ(specTextWrapped(vg(), fonts(), Type::lockedNote, 0, 0, 100, textLo(), text, 12), 0.0f);
        textEllipsis(vg(), fonts().regular, 0, 0, 100, 12.6f, textHi(), text);
    }
    EXPECT_TRUE(log_.texts.empty());
    // Zero triangles shows that nothing reached the renderer, not just the recorder.
    EXPECT_EQ(headlessStats(vg()).triangles, 0);
}

struct AlignCase {
    const char* name;
    int align;
    // 0 means left-aligned, -0.5 centred and -1 right-aligned.
    float visibleLeftFromX;  // where the visible text starts, in units of its visible width
};
void PrintTo(const AlignCase& c, std::ostream* os) { *os << c.name; }

class AlignTest : public DrawFixture, public ::testing::WithParamInterface<AlignCase> {};

// The trailing letter spacing after the last glyph is not part of the visible width, so right
// text ends exactly at x and centred text is centred on its glyphs.
TEST_P(AlignTest, VisibleTextSitsAtX) {
    const AlignCase& c = GetParam();
    const float x = 300.0f;
    specText(vg(), fonts(), Type::bandTitle, x, 50.0f, amber(), "Machine", c.align);
    ASSERT_EQ(log_.texts.size(), 1u);
    const DrawnText& t = log_.texts[0];
    const float advance = specWidth(vg(), fonts(), Type::bandTitle, "Machine");
    // bandTitle adds 2 units after the last glyph as well; the advance includes them and the
    // visible width does not.
    EXPECT_FLOAT_EQ(t.width, advance - 2.0f);
    // For Right, left = 300 − width, so the last glyph ends exactly at x.
    EXPECT_NEAR(t.left, x + c.visibleLeftFromX * t.width, 1e-3f);
    EXPECT_FLOAT_EQ(t.y, 50.0f);
}

// No horizontal flag behaves like left, vertical bits do not change the horizontal position, and
// centre wins when it is set together with right.
INSTANTIATE_TEST_SUITE_P(
    Alignments, AlignTest,
    ::testing::Values(AlignCase{"Left", NVG_ALIGN_LEFT, 0.0f}, AlignCase{"NoFlags", 0, 0.0f},
                      AlignCase{"Centre", NVG_ALIGN_CENTER, -0.5f}, AlignCase{"Right", NVG_ALIGN_RIGHT, -1.0f},
                      AlignCase{"RightWithVerticalBits", NVG_ALIGN_RIGHT | NVG_ALIGN_BOTTOM, -1.0f},
                      AlignCase{"CentreWinsOverRight", NVG_ALIGN_CENTER | NVG_ALIGN_RIGHT, -0.5f}),
    drawtest::CaseName());

TEST_F(DrawFixture, DoubleStrikeDrawsTheTextTwiceUnlessSinglePass) {
    // Triangle counts are cumulative for the frame, so each call is measured as a difference.
    const int before = headlessStats(vg()).triangles;
    // The trailing true asks for a single pass and expects one triangle; the default call draws
    // two.
    specText(vg(), fonts(), Type::pill, 0, 0, textHi(), "Save", NVG_ALIGN_LEFT, true);
    const int single = headlessStats(vg()).triangles - before;
    specText(vg(), fonts(), Type::pill, 0, 0, textHi(), "Save", NVG_ALIGN_LEFT, false);
    // Subtracting both `before` and `single` isolates the second call.
    const int twice = headlessStats(vg()).triangles - before - single;
    EXPECT_EQ(single, 1);
    EXPECT_EQ(twice, 2);
    ASSERT_EQ(log_.texts.size(), 2u);
    EXPECT_FALSE(log_.texts[0].doubleStruck);
    EXPECT_TRUE(log_.texts[1].doubleStruck);
}

// A role's spacing must not leak into text drawn after it with plain NanoVG calls.
TEST_F(DrawFixture, LetterSpacingIsResetAfterEachCall) {
    nvgFontFaceId(vg(), fonts().bold);
    nvgFontSize(vg(), 12.0f);
    // The baseline uses the bold face at 12 with whatever spacing the context holds before any
    // role call.
    const float plain = nvgTextBounds(vg(), 0, 0, "WORDMARK", nullptr, nullptr);
    specText(vg(), fonts(), Type::wordmark, 0, 0, textHi(), "x");
    specWidth(vg(), fonts(), Type::wordmark, "x");
    nvgFontFaceId(vg(), fonts().bold);
    nvgFontSize(vg(), 12.0f);
    // An equal width afterwards means both specText and specWidth put letter spacing back, even
    // after wordmark's 3 units.
    EXPECT_FLOAT_EQ(nvgTextBounds(vg(), 0, 0, "WORDMARK", nullptr, nullptr), plain);
}

// A face that failed to load falls back to regular, then bold; with none, nothing is drawn.
TEST_F(DrawFixture, MissingFacesFallBack) {
    const PanelFonts& f = fonts();
    struct Case {
        PanelFonts loaded;
        const TypeSpec& role;
        int expected;
    };
    // PanelFonts fields are in the order regular, bold, mono, and -1 marks a face that did not
    // load. The fourth row shows that a bold role never falls back to mono.
    const Case cases[] = {
        {{f.regular, f.bold, -1}, Type::knobValue, f.regular},
        {{f.regular, -1, f.mono}, Type::pill, f.regular},
        {{-1, f.bold, -1}, Type::knobValue, f.bold},
        {{-1, -1, f.mono}, Type::pill, -1},
        {{-1, -1, -1}, Type::charDesc, -1},
    };
    for (const Case& c : cases) {
        // Cleared for each case so that the size check counts only this case's draw.
        log_.clear();
        EXPECT_EQ(faceFor(c.loaded, c.role), c.expected);
        specText(vg(), c.loaded, c.role, 0, 0, textHi(), "12.0");
        // With no usable face, nothing is drawn and the width measures zero.
        if (c.expected < 0) {
            EXPECT_TRUE(log_.texts.empty());
            EXPECT_EQ(specWidth(vg(), c.loaded, c.role, "12.0"), 0.0f);
        } else {
            ASSERT_EQ(log_.texts.size(), 1u);
            EXPECT_EQ(log_.texts[0].font, c.expected);
        }
    }
}

// There is no fixture and no canvas here; the font ids are plain numbers with no context behind
// them, and every call must return zero or do nothing.
TEST(DrawContextTest, NullContextIsIgnored) {
    const PanelFonts fonts{0, 1, 2};
    EXPECT_EQ(specWidth(nullptr, fonts, Type::pill, "x"), 0.0f);
    specText(nullptr, fonts, Type::pill, 0, 0, textHi(), "x");
    textEllipsis(nullptr, 0, 0, 0, 10, 12, textHi(), "x");
    drawPill(nullptr, fonts, {0, 0, 10, 10}, "x", true, amber(), false);
    drawSplitPill(nullptr, fonts, {0, 0, 10, 26}, "x", true, true, amber());
    EXPECT_EQ(specTextWrapped(nullptr, fonts, Type::pill, 0, 0, 10, textHi(), "", 12), 0.0f);
}

// --- wrapping ------------------------------------------------------------------------------------

struct WrapCase {
    const char* name;
    const char* text;
    // The test adds 0.01 to the width so a line of exactly maxGlyphs glyphs still fits despite
    // float rounding.
    float maxGlyphs;  // maxWidth in glyph advances of the mono role
    std::vector<std::string> lines;
};
void PrintTo(const WrapCase& c, std::ostream* os) { *os << c.name; }

class WrapTest : public DrawFixture, public ::testing::WithParamInterface<WrapCase> {};

// In a mono role without spacing every glyph has the same advance, so widths are counts.
TEST_P(WrapTest, BreaksAtTheLastSpaceThatFits) {
    const WrapCase& c = GetParam();
    const TypeSpec& role = Type::harmValue;
    // Each glyph in this role has the same advance, so one digit's width gives the width per
    // character.
    const float glyph = specWidth(vg(), fonts(), role, "0");
    ASSERT_GT(glyph, 0.0f);
    const float lineHeight = 12.0f;
    const float height =
        specTextWrapped(vg(), fonts(), role, 40.0f, 100.0f, c.maxGlyphs * glyph + 0.01f, textLo(), c.text, lineHeight);
    // The returned height is one lineHeight per line drawn.
    EXPECT_FLOAT_EQ(height, lineHeight * static_cast<float>(c.lines.size()));
    ASSERT_EQ(log_.texts.size(), c.lines.size());
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
        EXPECT_EQ(log_.texts[i].text, c.lines[i]);
        EXPECT_FLOAT_EQ(log_.texts[i].x, 40.0f);
        // Lines are centred in their slots: the second line sits at 100 + 6 + 12 = 118.
        EXPECT_FLOAT_EQ(log_.texts[i].y, 100.0f + lineHeight / 2 + lineHeight * static_cast<float>(i));
        // Wrapped text is drawn with the double strike.
        EXPECT_TRUE(log_.texts[i].doubleStruck);
    }
}

// "aaaa bbbb" is exactly 9 glyphs, so it fits at 9. A word wider than the limit stays whole on a
// line of its own, and words carried down are joined again with a single space.
INSTANTIATE_TEST_SUITE_P(
    Texts, WrapTest,
    ::testing::Values(WrapCase{"Fits", "aaaa bbbb", 9, {"aaaa bbbb"}},
                      WrapCase{"TwoWordsPerLine", "aaaa bbbb cccc dddd", 9, {"aaaa bbbb", "cccc dddd"}},
                      WrapCase{"OneWordPerLine", "aaaa bbbb cccc", 8, {"aaaa", "bbbb", "cccc"}},
                      WrapCase{"LongWordOverflowsOnItsOwnLine", "abcdefghijklmnop", 5, {"abcdefghijklmnop"}},
                      WrapCase{"LongWordBetweenShortOnes", "aa abcdefghij bb", 5, {"aa", "abcdefghij", "bb"}},
                      WrapCase{"CarriedWordsKeepOneSpace", "a b c d e f", 3, {"a b", "c d", "e f"}}),
    drawtest::CaseName());

// The plain rule, measuring every candidate line: the word that does not fit moves down.
std::vector<std::string> referenceLines(NVGcontext* vg, const PanelFonts& fonts, const TypeSpec& role, std::string rest,
                                        float maxWidth) {
    // Drops the last word while the line is too wide and still contains a space. The dropped words
    // gather in `carry` in their original order and become the next `rest`. A single word that is
    // still too wide is kept as a line of its own. For "a b c d e f" at 3 glyphs, the first pass
    // keeps "a b" and carries "c d e f".
    std::vector<std::string> lines;
    while (!rest.empty()) {
        std::string line = rest;
        std::string carry;
        std::size_t cut = 0;
        while (specWidth(vg, fonts, role, line.c_str()) > maxWidth && (cut = line.rfind(' ')) != std::string::npos) {
            carry = carry.empty() ? line.substr(cut + 1) : line.substr(cut + 1) + " " + carry;
            line.resize(cut);
        }
        lines.push_back(line);
        rest = carry;
    }
    return lines;
}

// Proportional roles with and without spacing and caps, at many widths: the lines are those of
// the plain rule.
TEST_F(DrawFixture, WrappingMatchesThePlainRuleAtEveryWidth) {
    // Mixes narrow and wide letters with multibyte punctuation (—, ·) so that break points vary
    // from one width to the next.
    const char* note =
        "Follows the shape automatically and cannot be edited. It keeps a change of character from being a change "
        "of volume — whatever the drive · WWW iii";
    for (const TypeSpec* role : {&Type::lockedNote, &Type::bandSub, &Type::legend, &Type::wordmark}) {
        // Widths from 20 to 693 in steps of 7 cover lines from one word up to the whole note.
        for (float maxWidth = 20.0f; maxWidth < 700.0f; maxWidth += 7.0f) {
            log_.clear();
            // The reference measures with specWidth, which already applies case and spacing, so
            // only the expected strings need upper-casing below.
            const auto expected = referenceLines(vg(), fonts(), *role, note, maxWidth);
            specTextWrapped(vg(), fonts(), *role, 0, 0, maxWidth, textLo(), note, 12.0f);
            ASSERT_EQ(log_.texts.size(), expected.size()) << "width " << maxWidth << " size " << role->size;
            for (std::size_t i = 0; i < expected.size(); ++i) {
                std::string want = expected[i];
                // Only ASCII a to z are raised, matching the drawing rule; multibyte characters
                // stay as they are.
                if (role->caps != 0)
                    for (char& c : want)
                        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
                EXPECT_EQ(log_.texts[i].text, want) << "width " << maxWidth;
            }
        }
    }
}

// --- ellipsis ------------------------------------------------------------------------------------

class EllipsisTest : public DrawFixture {
protected:
    // Measures the text's bounding box with the bold face at kSize. bounds holds xmin, ymin, xmax
    // and ymax, so b[2] − b[0] is the box width, not the advance.
    float box(const char* s) {
        nvgFontFaceId(vg(), fonts().bold);
        nvgFontSize(vg(), kSize);
        float b[4] = {};
        nvgTextBounds(vg(), 0, 0, s, nullptr, b);
        return b[2] - b[0];
    }
    // What textEllipsis drew, or "" when it drew nothing.
    std::string shown(const char* text, float maxWidth) {
        // Cleared first, so an empty log afterwards means this call drew nothing.
        log_.clear();
        textEllipsis(vg(), fonts().bold, 30.0f, 40.0f, maxWidth, kSize, textHi(), text);
        if (log_.texts.empty()) return "";
        EXPECT_EQ(log_.texts.size(), 1u);
        EXPECT_FLOAT_EQ(log_.texts[0].left, 30.0f);
        EXPECT_FLOAT_EQ(log_.texts[0].y, 40.0f);
        // textEllipsis takes a raw face and size, not a role, so no role is recorded.
        EXPECT_EQ(log_.texts[0].role, nullptr);
        return log_.texts[0].text;
    }
    static constexpr float kSize = 12.6f;
};

TEST_F(EllipsisTest, ShortensToTheLongestPrefixThatFits) {
    struct Case {
        const char* text;
        // slack is added to that width: -0.01 makes the fitTo text just too wide.
        std::string fitTo;  // maxWidth is this text's box width
        float slack;
        std::string expected;
    };
    // Each −0.01 row loses one more whole character: "Bass G…" becomes "Bass …" with its space
    // kept, and "aß…" becomes "a…" because the two-byte ß is removed whole.
    const Case cases[] = {
        {"Bass Guitar DI", "Bass Guitar DI", 0.0f, "Bass Guitar DI"},
        {"Bass Guitar DI", "Bass Guitar DI", 50.0f, "Bass Guitar DI"},
        {"Bass Guitar DI", "Bass G…", 0.0f, "Bass G…"},
        {"Bass Guitar DI", "Bass G…", -0.01f, "Bass …"},
        {"Bass Guitar DI", "B…", 0.0f, "B…"},
        {"Bass Guitar DI", "…", 0.0f, "…"},
        {"Bass Guitar DI", "…", -0.01f, ""},
        {"aßßß", "aß…", 0.0f, "aß…"},
        {"aßßß", "aß…", -0.01f, "a…"},
        {"Größe — 2", "Größe…", 0.0f, "Größe…"},
    };
    for (const Case& c : cases) EXPECT_EQ(shown(c.text, box(c.fitTo.c_str()) + c.slack), c.expected) << c.text;
}

// At every width: whole characters only, and the longest prefix that fits with "…" (the next
// longer one does not), or nothing when not even "…" fits.
TEST_F(EllipsisTest, AtAnyWidthKeepsTheLongestWholeCharacterPrefix) {
    // Quotes, accents, a dash and a middle dot are multibyte, which puts character boundaries
    // between byte boundaries.
    const std::string text = "Zoë's Ünïcode “track” — ñame · ok";
    const float full = box(text.c_str());
    // Steps of 0.5 from 0 to just past the full width.
    for (float w = 0.0f; w <= full + 1.0f; w += 0.5f) {
        const std::string s = shown(text.c_str(), w);
        if (s == text) continue;
        if (s.empty()) {
            EXPECT_GT(box("…"), w);
            continue;
        }
        ASSERT_GE(s.size(), 3u);
        // The ellipsis is 3 bytes in UTF-8, so it occupies the last three bytes.
        ASSERT_EQ(s.substr(s.size() - 3), "…");
        const std::string prefix = s.substr(0, s.size() - 3);
        EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << s;
        // The prefix ends on a character boundary: the next byte of the text starts a character.
        const auto next = static_cast<unsigned char>(text[prefix.size()]);
        // Continuation bytes have the form 10xxxxxx, so the mask with 0xC0 gives 0x80 only in the
        // middle of a character.
        EXPECT_NE(next & 0xC0u, 0x80u) << "split at width " << w << ": " << s;
        EXPECT_LE(box(s.c_str()), w);
        // Walks past any continuation bytes so that the longer candidate ends on a whole
        // character.
        std::size_t longer = prefix.size() + 1;
        while (longer < text.size() && (static_cast<unsigned char>(text[longer]) & 0xC0u) == 0x80u) ++longer;
        if (longer < text.size()) {
            EXPECT_GT(box((text.substr(0, longer) + "…").c_str()), w) << "at width " << w;
        }
    }
}

// A runaway text is cut to a bounded length first and always shows that it was cut.
TEST_F(EllipsisTest, HugeTextIsShortenedCheaply) {
    std::string huge;
    // 5000 two-byte characters, 10000 bytes in all.
    for (int i = 0; i < 5000; ++i) huge += "é";
    // Even at a width of 1e6, where the whole text might fit, the result must still be cut and end
    // in the ellipsis.
    for (float maxWidth : {1e6f, 200.0f}) {
        const std::string s = shown(huge.c_str(), maxWidth);
        // At least one é (2 bytes) plus the 3-byte ellipsis.
        ASSERT_GE(s.size(), 5u);
        EXPECT_LE(s.size(), 256u + 3u);
        EXPECT_EQ(s.substr(s.size() - 3), "…");
        EXPECT_EQ(huge.compare(0, s.size() - 3, s, 0, s.size() - 3), 0);
        // Each é is 2 bytes, so an odd prefix length would mean half a character was kept.
        EXPECT_EQ((s.size() - 3) % 2, 0u) << "half a character kept";
        EXPECT_LE(box(s.c_str()), maxWidth);
    }
}

TEST_F(EllipsisTest, NoSpacingNoCaseChangeAndAnInvalidFontDrawsNothing) {
    // Spacing left on the context by another caller; the recorded text and its box must ignore it.
    nvgTextLetterSpacing(vg(), 5.0f);  // left over by someone else: must not apply
    EXPECT_EQ(shown("mixed Case", 500.0f), "mixed Case");
    log_.clear();
    // An invalid face id of −1 draws nothing.
    textEllipsis(vg(), -1, 0, 0, 500.0f, kSize, textHi(), "name");
    EXPECT_TRUE(log_.texts.empty());
}

// --- the recorder and the tint are per thread ------------------------------------------------------

TEST_F(DrawFixture, RecorderAndTintBelongToTheirThread) {
    // TintScope sets the tint for this thread only; the new thread below must still read 0.
    TintScope tint(true);
    DrawLog inner;
    {
        // The nested scope sends records to `inner` and restores `log_` when it ends; pill is a
        // caps role, so the recorded text is upper case.
        RecordingScope nested(inner);
        specText(vg(), fonts(), Type::pill, 0, 0, textHi(), "inner");
    }
    specText(vg(), fonts(), Type::pill, 0, 0, textHi(), "outer");
    ASSERT_EQ(inner.texts.size(), 1u);
    EXPECT_EQ(inner.texts[0].text, "INNER");
    ASSERT_EQ(log_.texts.size(), 1u);
    EXPECT_EQ(log_.texts[0].text, "OUTER");

    bool otherRecorder = true;
    int otherTint = -1;
    // The thread captures by reference; join completes before the flags are read. It draws on its
    // own canvas, so nothing may reach this thread's log.
    std::thread other([&] {
        otherRecorder = drawRecorder() != nullptr;
        otherTint = tintMode();
        HeadlessCanvas own;
        own.beginFrame();
        specText(own.vg(), own.fonts(), Type::pill, 0, 0, textHi(), "elsewhere");
        own.endFrame();
    });
    other.join();
    EXPECT_FALSE(otherRecorder);
    EXPECT_EQ(otherTint, 0);
    EXPECT_EQ(log_.countText("ELSEWHERE"), 0u);
}

}  // namespace
}  // namespace pmui
