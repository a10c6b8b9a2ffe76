// The palette and the bypass tint: colours are built through the filter, which greys and darkens
// while the calling thread's tint flag is set.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "DrawTestSupport.h"
#include "pmui/Palette.h"

namespace pmui {
namespace {

using drawtest::sameColor;

struct TintCase {
    const char* name;
    int r, g, b;
    float tr, tg, tb;  // expected channels while tinted, 0..255
};
void PrintTo(const TintCase& c, std::ostream* os) { *os << c.name; }

class TintTest : public ::testing::TestWithParam<TintCase> {};

// L = 0.213 r + 0.715 g + 0.072 b; each channel becomes (L + (c - L) 0.15) 0.62.
TEST_P(TintTest, FilterFigures) {
    const TintCase& c = GetParam();
    EXPECT_TRUE(
        sameColor(rgb(c.r, c.g, c.b), static_cast<float>(c.r), static_cast<float>(c.g), static_cast<float>(c.b)));
    TintScope tint(true);
    EXPECT_TRUE(sameColor(rgb(c.r, c.g, c.b), c.tr, c.tg, c.tb, 255.0f, 0.05f));
}

INSTANTIATE_TEST_SUITE_P(Colours, TintTest,
                         ::testing::Values(TintCase{"AmberTurnsGreyBrown", 255, 168, 96, 119.285f, 111.194f, 104.498f},
                                           TintCase{"GreyDimsBy38Percent", 200, 200, 200, 124.0f, 124.0f, 124.0f},
                                           TintCase{"White", 255, 255, 255, 158.1f, 158.1f, 158.1f},
                                           TintCase{"BlackStaysBlack", 0, 0, 0, 0.0f, 0.0f, 0.0f},
                                           TintCase{"PureRed", 255, 0, 0, 52.339f, 28.624f, 28.624f},
                                           TintCase{"TextHi", 236, 229, 221, 143.113f, 142.462f, 141.718f}),
                         drawtest::CaseName());

TEST(TintFilterTest, AlphaIsKeptAndNotFilteredTwice) {
    TintScope tint(true);
    const NVGcolor tinted = rgba(255, 168, 96, 128);
    EXPECT_NEAR(tinted.a, 128.0f / 255.0f, 1e-6f);
    // Changing only the alpha of a built colour leaves its channels as built.
    const NVGcolor faded = withAlpha(tinted, 0.2f);
    EXPECT_TRUE(sameColor(faded, tinted.r * 255, tinted.g * 255, tinted.b * 255, 0.2f * 255, 0.001f));
    EXPECT_TRUE(sameColor(rgbaf(1.0f, 168.0f / 255, 96.0f / 255, 0.5f), 119.285f, 111.194f, 104.498f, 127.5f, 0.05f));
}

TEST(TintFilterTest, NamedColoursGoThroughTheFilter) {
    const NVGcolor plain = amber();
    EXPECT_TRUE(sameColor(plain, 255, 168, 96));
    TintScope tint(true);
    EXPECT_TRUE(sameColor(amber(), tintFilter(plain)));
    EXPECT_TRUE(sameColor(panelBg(), tintFilter(nvgRGB(19, 16, 23))));
}

TEST(TintFilterTest, ScopeRestoresThePreviousFlag) {
    ASSERT_EQ(tintMode(), 0);
    {
        TintScope on(true);
        EXPECT_NE(tintMode(), 0);
        {
            TintScope off(false);
            EXPECT_EQ(tintMode(), 0);
            EXPECT_TRUE(sameColor(red(), 224, 85, 63));
        }
        EXPECT_NE(tintMode(), 0);
    }
    EXPECT_EQ(tintMode(), 0);
}

// Out-of-range channels from a caller's arithmetic must not reach the GPU as they are.
TEST(PaletteTest, ChannelsAreClampedAndNanBecomesZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(sameColor(rgb(300, -5, 128), 255, 0, 128));
    EXPECT_TRUE(sameColor(rgbaf(nan, 2.0f, -1.0f, nan), 0, 255, 0, 0));
    TintScope tint(true);
    const NVGcolor c = rgbaf(nan, nan, nan, 1.0f);
    EXPECT_TRUE(std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b));
}

}  // namespace
}  // namespace pmui
