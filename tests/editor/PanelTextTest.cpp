// The numbers the panel prints: signs around zero, rounding and the HPF's "off".

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "pmui/PanelText.h"

namespace {

// One input and the exact text the formatter must print for it.
struct Case {
    float value;
    const char* text;
};

// Runs every case through `format` and compares its `str()` with the expected text; streaming
// `c.value` names the failing input in the report.
template <typename Format, size_t N>
void check(Format format, const Case (&cases)[N]) {
    for (const Case& c : cases) EXPECT_EQ(std::string(format(c.value).str()), c.text) << c.value;
}

// Non-finite inputs, which the formatters print as zero or "off".
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The sign appears only past half a tenth: 0.05 rounds to "0.1 dB" with no sign, while -0.06 gets
// "-0.1 dB".
TEST(PanelText, OutTrimSignsOnlyBeyondAHalfTenth) {
    const Case cases[] = {{0.0f, "0.0 dB"},   {0.05f, "0.1 dB"},   {-0.05f, "0.1 dB"},   {-0.06f, "-0.1 dB"},
                          {0.06f, "+0.1 dB"}, {12.0f, "+12.0 dB"}, {-12.0f, "-12.0 dB"}, {0.04f, "0.0 dB"},
                          {kNaN, "0.0 dB"},   {-kInf, "0.0 dB"}};
    check(pmui::outText, cases);
}

TEST(PanelText, GiveUpSignedFromFiveThousandths) {
    const Case cases[] = {{0.0f, "0.00 dB"},    {-0.004f, "0.00 dB"},  {-0.006f, "-0.01 dB"},
                          {-3.25f, "-3.25 dB"}, {-12.0f, "-12.00 dB"}, {kNaN, "0.00 dB"}};
    check(pmui::giveUpText, cases);
}

TEST(PanelText, RailBadgeSignedAtFiveThousandthsAndBelow) {
    const Case cases[] = {{0.0f, "0.00 dB"}, {-0.004f, "0.00 dB"}, {-0.006f, "-0.01 dB"}, {-6.0f, "-6.00 dB"}};
    check(pmui::railBadgeText, cases);
}

// The cutoff is tested on the raw value: 17.4 still prints, as "17 Hz", though it rounds to the 17
// that prints "off".
TEST(PanelText, HpfIsOffUpTo17Hz) {
    const Case cases[] = {{16.0f, "off"},     {17.0f, "off"},     {17.4f, "17 Hz"}, {18.0f, "18 Hz"},
                          {120.5f, "121 Hz"}, {400.0f, "400 Hz"}, {kNaN, "off"}};
    check(pmui::hpfText, cases);
}

// 0.006 becomes 0.6 % and rounds up to "1 %"; 0.999 reaches "100 %".
TEST(PanelText, PercentRoundsHalfUp) {
    const Case cases[] = {{0.0f, "0 %"},   {0.004f, "0 %"},   {0.006f, "1 %"}, {0.5f, "50 %"},
                          {1.0f, "100 %"}, {0.999f, "100 %"}, {kNaN, "0 %"}};
    check(pmui::percent, cases);
}

TEST(PanelText, TwoDecimals) {
    const Case cases[] = {{0.55f, "0.55"}, {0.7f, "0.70"}, {1.0f, "1.00"}, {-6.0f, "-6.00"}, {kInf, "0.00"}};
    check(pmui::fixed2, cases);
}

// Both 0 and 1 take no suffix.
TEST(PanelText, PluralFromTwo) {
    EXPECT_STREQ(pmui::pluralS(0), "");
    EXPECT_STREQ(pmui::pluralS(1), "");
    EXPECT_STREQ(pmui::pluralS(2), "s");
    EXPECT_STREQ(pmui::pluralS(64), "s");
}

}  // namespace
