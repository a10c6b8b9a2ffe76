/*
 * Table-driven GoogleTest checks of fw::Param, covering how set stores values, how values map to
 * and from the 0..1 normalised range, how display text and decimals follow the step, and how text
 * parses back into values. Every test builds its Param through make(), which picks one of five
 * fixed configurations, so a case names a shape instead of repeating init arguments. The
 * parameterised suites rely on PrintTo overloads so a failing case prints its description or text.
 * Their generated test names are index-based.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>

#include "core/Param.h"

namespace {

using fw::Param;

// NaN and infinity inputs check that set, toNormalized, fromNormalized and getDisplay neither
// store nor show garbage.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Each shape fixes range, step, default and unit in make(), and expected values below depend on
// those defaults, for example HpfHz starting at 16 and Enum6 at index 3.
enum class Shape { Continuous01Step001, HpfHz, OutDb, Enum6, Bool };

// Expects a freshly constructed Param. The init call sets the default that a test sees before any
// set, so the "NaN keeps the old value" cases expect 16 for HpfHz and 3 for Enum6.
void make(Param& p, Shape s) {
    switch (s) {
        case Shape::Continuous01Step001:
            p.InitDouble("Sag", 0.55, 0.0, 1.0, 0.01);
            break;
        case Shape::HpfHz:
            p.InitDouble("HPF", 16, 16, 400, 1, "Hz");
            break;
        case Shape::OutDb:
            p.InitDouble("Out", 0, -12, 12, 0.1, "dB");
            break;
        case Shape::Enum6:
            p.InitEnum("Character", 3, {"bus", "valve", "silicon", "reel", "iron", "oxide"});
            break;
        case Shape::Bool:
            p.InitBool("Match", true);
            break;
    }
}

// One row of the set table: a description for failure output, the shape to build, the value passed
// to set and the value() expected afterwards.
struct SetCase {
    const char* what;
    Shape shape;
    double input;
    double expected;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing row prints its
// description instead of raw struct bytes.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.what; }

class ParamSet : public ::testing::TestWithParam<SetCase> {};

TEST_P(ParamSet, StoresRoundedAndClamped) {
    const SetCase& c = GetParam();
    Param p;
    make(p, c.shape);
    // The value passed to set may be out of range, fractional for a list, NaN or infinite; the row
    // says what must be stored.
    p.set(c.input);
    EXPECT_DOUBLE_EQ(p.value(), c.expected) << c.what;
}

// Double-kind values are clamped but not snapped to the step, so 100.4 stays 100.4. Enum and bool
// values round to the nearest integer with halves away from zero (2.5 gives 3) and are then
// clamped, so 7 gives 5 and -0.6 gives 0. Bool treats 0.5 as on. NaN leaves the value untouched
// and infinities clamp to the range ends.
INSTANTIATE_TEST_SUITE_P(Table, ParamSet,
                         ::testing::Values(SetCase{"continuous not rounded to its step", Shape::HpfHz, 100.4, 100.4},
                                           SetCase{"continuous fine value kept", Shape::Continuous01Step001, 0.123456,
                                                   0.123456},
                                           SetCase{"clamped above", Shape::OutDb, 13.0, 12.0},
                                           SetCase{"clamped below", Shape::OutDb, -100.0, -12.0},
                                           SetCase{"clamped to a minimum above zero", Shape::HpfHz, 0.0, 16.0},
                                           SetCase{"enum rounds up", Shape::Enum6, 2.6, 3.0},
                                           SetCase{"enum rounds down", Shape::Enum6, 2.4, 2.0},
                                           SetCase{"enum half rounds away from zero", Shape::Enum6, 2.5, 3.0},
                                           SetCase{"enum clamped after rounding", Shape::Enum6, 7.0, 5.0},
                                           SetCase{"enum negative clamps to 0", Shape::Enum6, -0.6, 0.0},
                                           SetCase{"bool half counts as on", Shape::Bool, 0.5, 1.0},
                                           SetCase{"bool just below half is off", Shape::Bool, 0.49, 0.0},
                                           SetCase{"NaN keeps the old value", Shape::HpfHz, kNaN, 16.0},
                                           SetCase{"NaN keeps the enum", Shape::Enum6, kNaN, 3.0},
                                           SetCase{"+inf clamps to max", Shape::OutDb, kInf, 12.0},
                                           SetCase{"-inf clamps to min", Shape::OutDb, -kInf, -12.0}),
                         [](const auto& tp) { return "case" + std::to_string(tp.index); });

// set returns whether the stored value changed after rounding. 3.2 rounds to 3, which equals the
// default 3, so it reports false. 4 reports true, and NaN reports false while 4 stays stored.
TEST(Param, SetReportsWhetherTheValueChanged) {
    Param p;
    make(p, Shape::Enum6);
    EXPECT_FALSE(p.set(3.2)) << "3.2 rounds to the current 3";
    EXPECT_TRUE(p.set(4));
    EXPECT_FALSE(p.set(kNaN));
    EXPECT_DOUBLE_EQ(p.value(), 4.0);
}

// Normalising is (v - min) / (max - min), so for 16..400, 208 gives 192 / 384 = 0.5. Inputs
// outside the range clamp, and NaN maps to 0. fromNormalized clamps too but passes NaN through
// unchanged.
TEST(Param, NormalisationIsLinearAndClamped) {
    Param p;
    make(p, Shape::HpfHz);
    EXPECT_DOUBLE_EQ(p.toNormalized(16), 0.0);
    EXPECT_DOUBLE_EQ(p.toNormalized(400), 1.0);
    EXPECT_DOUBLE_EQ(p.toNormalized(208), 0.5);
    EXPECT_DOUBLE_EQ(p.toNormalized(1000), 1.0);
    EXPECT_DOUBLE_EQ(p.toNormalized(kNaN), 0.0);
    EXPECT_DOUBLE_EQ(p.fromNormalized(0.5), 208);
    EXPECT_DOUBLE_EQ(p.fromNormalized(-1), 16);
    EXPECT_DOUBLE_EQ(p.fromNormalized(2), 400);
    EXPECT_TRUE(std::isnan(p.fromNormalized(kNaN)));

    Param e;
    make(e, Shape::Enum6);
    EXPECT_DOUBLE_EQ(e.fromNormalized(0.55), 3.0) << "0.55 * 5 = 2.75 rounds to 3";
    // The enum default of index 3 over 5 steps gives 3 / 5 = 0.6, and the step count is the six
    // labels minus one.
    EXPECT_DOUBLE_EQ(e.getDefaultNormalized(), 0.6);
    EXPECT_EQ(e.getStepCount(), 5);

    Param sag;
    make(sag, Shape::Continuous01Step001);
    EXPECT_EQ(sag.getStepCount(), 0) << "continuous parameters are not stepped for hosts";
    EXPECT_FALSE(sag.getStepped());
}

TEST(Param, DecimalsFollowTheStep) {
    struct Case {
        double step;
        int decimals;
    };
    for (const Case& c :
         {Case{0.01, 2}, Case{1, 0}, Case{0.1, 1}, Case{0.5, 1}, Case{0.001, 3}, Case{0.25, 2}, Case{10, 0}})
        EXPECT_EQ(Param::decimalsForStep(c.step), c.decimals) << c.step;
}

// One display row: the shape, the plain value passed to getDisplay and the exact text expected.
struct DisplayCase {
    Shape shape;
    double value;
    const char* text;
};

void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.value << " -> " << c.text; }

class ParamDisplay : public ::testing::TestWithParam<DisplayCase> {};

TEST_P(ParamDisplay, ShowsLabelsOrNumberWithUnit) {
    const DisplayCase& c = GetParam();
    Param p;
    make(p, c.shape);
    EXPECT_EQ(p.getDisplay(c.value), c.text);
}

// Numbers are printed with the step's decimals and the unit after a space. 0.555 at two decimals
// prints "0.56", 100.4 at step 1 prints "100 Hz", and -0.01 at one decimal prints "0.0 dB" without
// a minus sign. 99 is clamped first, so it shows "12.0 dB". Enum values round before the label
// lookup, so 4.6 shows "oxide".
INSTANTIATE_TEST_SUITE_P(
    Table, ParamDisplay,
    ::testing::Values(DisplayCase{Shape::Continuous01Step001, 0.55, "0.55"},
                      DisplayCase{Shape::Continuous01Step001, 0.555, "0.56"}, DisplayCase{Shape::HpfHz, 16, "16 Hz"},
                      DisplayCase{Shape::HpfHz, 100.4, "100 Hz"}, DisplayCase{Shape::OutDb, -3.5, "-3.5 dB"},
                      DisplayCase{Shape::OutDb, 0, "0.0 dB"}, DisplayCase{Shape::OutDb, -0.01, "0.0 dB"},
                      DisplayCase{Shape::OutDb, 99, "12.0 dB"}, DisplayCase{Shape::Enum6, 3, "reel"},
                      DisplayCase{Shape::Enum6, 0, "bus"}, DisplayCase{Shape::Enum6, 4.6, "oxide"},
                      DisplayCase{Shape::Bool, 1, "on"}, DisplayCase{Shape::Bool, 0.2, "off"}));

// The buffer form writes at most size - 1 characters plus a terminator: "16 Hz"-style text for 100
// is cut to "100" in 4 bytes, and a 1-byte buffer receives only the terminator. A null buffer is
// accepted, and NaN displays the stored value, here the default 16.
TEST(Param, DisplayFitsSmallBuffersAndRejectsNone) {
    Param p;
    make(p, Shape::HpfHz);
    char tiny[4];
    p.getDisplay(100, tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "100");
    char one[1] = {'x'};
    p.getDisplay(100, one, 1);
    EXPECT_EQ(one[0], '\0');
    p.getDisplay(100, nullptr, 10);  // no crash
    EXPECT_EQ(p.getDisplay(kNaN), "16 Hz") << "NaN shows the current value";
}

// One parsing row: the shape, the input text, whether stringToValue should succeed and the plain
// value expected on success.
struct TextCase {
    Shape shape;
    const char* text;
    bool ok;
    double value;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParamText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ParamText, ParsesLabelsNumbersAndUnits) {
    const TextCase& c = GetParam();
    Param p;
    make(p, c.shape);
    // The sentinel shows whether stringToValue wrote to its output, which a failed parse must not
    // do.
    double v = -12345;
    EXPECT_EQ(p.stringToValue(c.text, v), c.ok) << '"' << c.text << '"';
    if (c.ok)
        EXPECT_DOUBLE_EQ(v, c.value) << '"' << c.text << '"';
    else
        EXPECT_DOUBLE_EQ(v, -12345) << "a failure leaves the output alone";
}

// Labels match case-insensitively after surrounding whitespace is trimmed, and numbers given to an
// enum round and clamp ("2.6" gives 3, "9" gives 5). A unit suffix may follow with or without a
// space and in any case, and the number is clamped, so "1e3 Hz" gives 400. A wrong unit, a unit
// alone, trailing words, a doubled sign, blank text, NaN or infinity words, a comma decimal and a
// unit on a unitless parameter are all rejected. A leading-dot number is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, ParamText,
    ::testing::Values(TextCase{Shape::Enum6, "reel", true, 3}, TextCase{Shape::Enum6, "IRON", true, 4},
                      TextCase{Shape::Enum6, "  oxide ", true, 5}, TextCase{Shape::Enum6, "2", true, 2},
                      TextCase{Shape::Enum6, "2.6", true, 3}, TextCase{Shape::Enum6, "9", true, 5},
                      TextCase{Shape::Enum6, "tape", false, 0}, TextCase{Shape::Bool, "on", true, 1},
                      TextCase{Shape::Bool, "Off", true, 0}, TextCase{Shape::Bool, "1", true, 1},
                      TextCase{Shape::Bool, "maybe", false, 0}, TextCase{Shape::HpfHz, "16 Hz", true, 16},
                      TextCase{Shape::HpfHz, "120hz", true, 120}, TextCase{Shape::HpfHz, " 100.4 ", true, 100.4},
                      TextCase{Shape::HpfHz, "1e3 Hz", true, 400}, TextCase{Shape::HpfHz, "16 dB", false, 0},
                      TextCase{Shape::HpfHz, "Hz", false, 0}, TextCase{Shape::HpfHz, "16 Hz extra", false, 0},
                      TextCase{Shape::OutDb, "-3.5 dB", true, -3.5}, TextCase{Shape::OutDb, "+2", true, 2},
                      TextCase{Shape::OutDb, "--2", false, 0}, TextCase{Shape::OutDb, "", false, 0},
                      TextCase{Shape::OutDb, "   ", false, 0}, TextCase{Shape::OutDb, "nan", false, 0},
                      TextCase{Shape::OutDb, "inf dB", false, 0}, TextCase{Shape::OutDb, "-infinity", false, 0},
                      TextCase{Shape::OutDb, "abc", false, 0}, TextCase{Shape::OutDb, "1,5", false, 0},
                      TextCase{Shape::Continuous01Step001, "0.5 dB", false, 0},
                      TextCase{Shape::Continuous01Step001, ".25", true, 0.25}),
    [](const auto& tp) { return "case" + std::to_string(tp.index); });

TEST(Param, NullTextFails) {
    Param p;
    make(p, Shape::OutDb);
    double v = 0;
    EXPECT_FALSE(p.stringToValue(nullptr, v));
}

// InitBool takes a label and flags after the default, and kFlagCannotAutomate turns off
// getCanAutomate. A bool is stepped with two display texts, and an index past them yields an empty
// string, not null.
TEST(Param, FlagsAndMetadata) {
    Param locked;
    locked.InitBool("Delta", false, "", Param::kFlagCannotAutomate);
    EXPECT_FALSE(locked.getCanAutomate());
    EXPECT_TRUE(locked.getStepped());
    EXPECT_EQ(locked.nDisplayTexts(), 2);
    EXPECT_STREQ(locked.getDisplayText(0), "off");
    EXPECT_STREQ(locked.getDisplayText(1), "on");
    EXPECT_STREQ(locked.getDisplayText(2), "");

    Param hpf;
    make(hpf, Shape::HpfHz);
    EXPECT_TRUE(hpf.getCanAutomate());
    EXPECT_STREQ(hpf.getLabel(), "Hz");
    EXPECT_STREQ(hpf.getName(), "HPF");
    EXPECT_EQ(hpf.getKind(), Param::Kind::Double);
}

}  // namespace
