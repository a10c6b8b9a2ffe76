// The embedded fonts: each is the face it claims to be, holds every character the panel draws,
// and loads into a NanoVG context under its name.

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "DrawTestSupport.h"
#include "nanovg.h"
#include "pmui/Fonts.h"
#include "pmui/HeadlessContext.h"

// A private copy of the TrueType reader NanoVG uses, to look into the font files directly.
#define STB_TRUETYPE_IMPLEMENTATION
#define STBTT_STATIC
#include "stb_truetype.h"

namespace pmui {
namespace {

struct FontCase {
    const char* name;
    const unsigned char* data;
    std::size_t size;
    const char* fullName;
    bool monospaced;
};
void PrintTo(const FontCase& c, std::ostream* os) { *os << c.name; }

class EmbeddedFontTest : public ::testing::TestWithParam<FontCase> {
protected:
    void SetUp() override {
        const FontCase& c = GetParam();
        ASSERT_GT(c.size, 1000u);
        ASSERT_EQ(stbtt_GetNumberOfFonts(c.data), 1);
        ASSERT_NE(stbtt_InitFont(&info_, c.data, stbtt_GetFontOffsetForIndex(c.data, 0)), 0);
    }
    bool has(int codepoint) const { return stbtt_FindGlyphIndex(&info_, codepoint) != 0; }

    stbtt_fontinfo info_{};
};

// The panel's own texts use these besides ASCII; a missing one would draw as an empty box.
TEST_P(EmbeddedFontTest, HasEveryGlyphThePanelDraws) {
    for (int c = 0x20; c < 0x7F; ++c) EXPECT_TRUE(has(c)) << "U+" << std::hex << c;
    for (int c : {0xB7, 0x2014, 0x2026}) EXPECT_TRUE(has(c)) << "U+" << std::hex << c;
    // Typed names: Latin-1 letters and common punctuation.
    for (int c : {0xDF, 0xE9, 0xF1, 0xFC, 0xC5, 0x2013, 0x2019, 0x201C, 0x2212}) EXPECT_TRUE(has(c)) << std::hex << c;
}

TEST_P(EmbeddedFontTest, IsTheNamedFace) {
    const FontCase& c = GetParam();
    int length = 0;
    // Full font name (4), Windows platform, Unicode BMP, US English: UTF-16BE.
    const char* raw = stbtt_GetFontNameString(&info_, &length, STBTT_PLATFORM_ID_MICROSOFT, STBTT_MS_EID_UNICODE_BMP,
                                              STBTT_MS_LANG_ENGLISH, 4);
    ASSERT_NE(raw, nullptr);
    std::string name;
    for (int i = 1; i < length; i += 2) name += raw[i];
    EXPECT_EQ(name, c.fullName);

    int wide = 0;
    int narrow = 0;
    stbtt_GetCodepointHMetrics(&info_, 'W', &wide, nullptr);
    stbtt_GetCodepointHMetrics(&info_, 'i', &narrow, nullptr);
    EXPECT_EQ(wide == narrow, c.monospaced);
}

INSTANTIATE_TEST_SUITE_P(
    Faces, EmbeddedFontTest,
    ::testing::Values(FontCase{"Medium", kFiraSansCondensedMedium, kFiraSansCondensedMediumSize,
                               "Fira Sans Condensed Medium", false},
                      FontCase{"SemiBold", kFiraSansCondensedSemiBold, kFiraSansCondensedSemiBoldSize,
                               "Fira Sans Condensed SemiBold", false},
                      FontCase{"Mono", kFiraMonoMedium, kFiraMonoMediumSize, "Fira Mono Medium", true}),
    drawtest::CaseName());

TEST(LoadEmbeddedFontsTest, CreatesTheThreeFacesUnderTheirNames) {
    NVGcontext* vg = createHeadlessContext();
    ASSERT_NE(vg, nullptr);
    const PanelFonts fonts = loadEmbeddedFonts(vg);
    EXPECT_GE(fonts.regular, 0);
    EXPECT_GE(fonts.bold, 0);
    EXPECT_GE(fonts.mono, 0);
    EXPECT_EQ(nvgFindFont(vg, "fira"), fonts.regular);
    EXPECT_EQ(nvgFindFont(vg, "fira-b"), fonts.bold);
    EXPECT_EQ(nvgFindFont(vg, "fira-m"), fonts.mono);

    // Each handle measures with its own face.
    auto width = [vg](int face) {
        nvgFontFaceId(vg, face);
        nvgFontSize(vg, 100.0f);
        return nvgTextBounds(vg, 0, 0, "WWWWWWWWWW0000000000", nullptr, nullptr);
    };
    EXPECT_NE(width(fonts.regular), width(fonts.bold));
    EXPECT_NE(width(fonts.regular), width(fonts.mono));
    deleteHeadlessContext(vg);
}

// A second context gets its own handles; the embedded data stays the program's (deleting a
// context must not free it, or the next load would read freed memory).
TEST(LoadEmbeddedFontsTest, LoadsAgainAfterAContextIsDeleted) {
    for (int round = 0; round < 3; ++round) {
        HeadlessCanvas canvas;
        ASSERT_NE(canvas.vg(), nullptr);
        EXPECT_GE(canvas.fonts().regular, 0);
        EXPECT_GE(canvas.fonts().bold, 0);
        EXPECT_GE(canvas.fonts().mono, 0);
    }
    EXPECT_EQ(std::memcmp(kFiraMonoMedium, "\0\1\0\0", 4), 0);  // still a TrueType header
}

TEST(LoadEmbeddedFontsTest, NoContextGivesNoFaces) {
    const PanelFonts fonts = loadEmbeddedFonts(nullptr);
    EXPECT_EQ(fonts.regular, -1);
    EXPECT_EQ(fonts.bold, -1);
    EXPECT_EQ(fonts.mono, -1);
}

}  // namespace
}  // namespace pmui
