/*
 * Tests the parameter layer between raw host values and the engine. Covered are the character
 * table, drive calibration, the makeup lookup, clamping by `sanitized`, and conversion of an array
 * indexed by `param::k*` into `MachineParams` and `EngineSettings`. Values flow from the array
 * through `machineParamsFromValues` or `settingsFromValues` and then into `PelmorEngine::apply`.
 * Calibration scales a character's drive scale by the ratio of its own curve level to the level at
 * the current bias and knee, clamped to 0.05..9.99. A `DriveCalibration` cache must give the same
 * results as a fresh calibration while recomputing only when character row, bias or knee changes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "MachineParams.h"
#include "PelmorEngine.h"

using namespace pelmor;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One raw value per parameter in `param` index order; `RecordFromValues` shows they convert to a
// default-constructed `MachineParams`.
std::array<double, param::kCount> defaultValues() {
    return {3, 0.55, 0.06, 0.05, 4.5, 0, 16, 0, 3, 1, 1, 1, 0, 0, 0, 1, 0, 1};
}

}  // namespace

TEST(CharacterTable, TextsAreExactBytes) {
    struct Row {
        const char* name;
        const char* note;
        const char* desc;
    };
    // Em dashes spelled as their UTF-8 bytes so the comparison cannot depend on the editor.
    const Row rows[] = {
        {"bus", "the only progressive one \xE2\x80\x94 even, soft, ceilings early", "dual-stage valve & FET bus"},
        {"valve", "discreet tube, breaks late", "discrete triode stage"},
        {"silicon", "plenty of material from a gentle slope starting very low", "transistor saturator"},
        {"reel", "tape: odd, band narrowing and drift \xE2\x80\x94 the default", "transformer tape stage"},
        {"iron", "transformer: clean, then it breaks (the sharpest knee)", "passive iron & valve"},
        {"oxide", "tape bias: even and bright (+3 dB at 8 kHz)", "tape bias & oxide"},
    };
    // Bounded by `kCharacterCount`, so `rows` must have at least that many entries; it lists six.
    for (int i = 0; i < kCharacterCount; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(kCharacters[i].name, rows[i].name);
        EXPECT_STREQ(kCharacters[i].note, rows[i].note);
        EXPECT_STREQ(kCharacters[i].desc, rows[i].desc);
    }
}

TEST(CharacterTable, GainColumnZeroEqualsColumnOneAndFallsWithDrive) {
    for (int c = 0; c < kCharacterCount; ++c) {
        SCOPED_TRACE(c);
        // The first two gain columns are equal, and from there each column is strictly below the
        // previous one.
        EXPECT_EQ(kCharacterGain[c][0], kCharacterGain[c][1]);
        for (int i = 2; i < kCharacterGainColumns; ++i) EXPECT_LT(kCharacterGain[c][i], kCharacterGain[c][i - 1]);
    }
}

TEST(CharacterTable, RowSelectionFallsBackToReel) {
    const struct {
        std::int32_t character;
        int row;
    } cases[] = {{0, 0}, {5, 5}, {3, 3}, {-1, 3}, {6, 3}, {1000, 3}, {std::numeric_limits<std::int32_t>::min(), 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(characterIndex(c.character), c.row) << c.character;
        // The address comparison shows `characterRow` returns a reference into `kCharacters`
        // itself, not a copy.
        EXPECT_EQ(&characterRow(c.character), &kCharacters[c.row]);
    }
}

// With the character's own bias and knee the calibrated drive is its drive scale.
TEST(DriveCalibration, OwnBiasAndKneeGiveTheDriveScale) {
    for (int c = 0; c < kCharacterCount; ++c) {
        MachineParams p;
        p.character = c;
        p.bias = kCharacters[c].bias;
        p.knee = kCharacters[c].knee;
        // With its own bias and knee the curve-level ratio is exactly 1, leaving only the drive
        // scale; a default record gives 0.2.
        EXPECT_NEAR(calibrateDrive(p), kCharacters[c].driveScale, 1e-12) << c;
    }
    EXPECT_NEAR(calibrateDrive(MachineParams{}), 0.2, 1e-12);
}

TEST(DriveCalibration, FollowsTheCurveLevelRatioAndStaysInRange) {
    MachineParams iron;
    iron.character = 4;
    iron.bias = 0.12;
    iron.knee = 14.0;
    const double trim = calibrateDrive(iron);
    EXPECT_NE(trim, 3.3);
    // The expected trim scales 3.3 by the level at knee 12 over the level at knee 14, both at bias
    // 0.12; the `EXPECT_NE` above shows moving the knee changed the result.
    EXPECT_NEAR(trim, 3.3 * curveLevel(0.12, 12.0) / curveLevel(0.12, 14.0), 1e-12);
    // Sweep the whole range of bias and knee for every character: always inside 0.05..9.99.
    for (int c = 0; c < kCharacterCount; ++c) {
        for (double b : {0.0, 0.3, 1.0}) {
            for (double k : {1.0, 2.0, 7.0, 14.0}) {
                MachineParams p;
                p.character = c;
                p.bias = b;
                p.knee = k;
                const double t = calibrateDrive(p);
                EXPECT_GE(t, 0.05);
                EXPECT_LE(t, 9.99);
            }
        }
    }
}

TEST(DriveCalibration, KneeBelowOneCountsAsOne) {
    // Both curve-level functions treat a knee below 1 as 1, and the level there is positive, so
    // the division in calibration has a nonzero denominator.
    EXPECT_EQ(curveLevel(0.05, 0.2), curveLevel(0.05, 1.0));
    EXPECT_GT(curveLevel(0.05, 1.0), 0.0);
    EXPECT_EQ(curveLevelFast(0.05, 0.2), curveLevelFast(0.05, 1.0));
}

// The quick curve level (a quarter of the points, vectorised curve) against the plain 512-point
// loop, and the calibrated drive against the plain formula with both levels from the loop: every
// character's row with Bias and Knee across their ranges, the character defaults included.
TEST(DriveCalibration, QuickLevelMatchesThePlainLoop) {
    for (int c = 0; c < kCharacterCount; ++c) {
        const CharacterDef& row = kCharacters[c];
        // A relative tolerance of 1e-13 of the plain level, so it scales with the level's
        // magnitude.
        EXPECT_NEAR(characterCurveLevel(c), curveLevel(row.bias, row.knee), 1e-13 * curveLevel(row.bias, row.knee))
            << row.name;
        for (double b : {0.0, 0.01, row.bias, 0.3, 0.77, 1.0}) {
            for (double k : {0.5, 1.0, 1.7, row.knee, 4.5, 9.3, 14.0}) {
                SCOPED_TRACE(::testing::Message() << row.name << " bias " << b << " knee " << k);
                const double plain = curveLevel(b, k);
                EXPECT_NEAR(curveLevelFast(b, k), plain, 1e-13 * plain);
                MachineParams p;
                p.character = c;
                p.bias = b;
                p.knee = k;
                // The reference calibration is written out in full: drive scale times own-row
                // level over the probed level, then clamped.
                const double want = std::clamp(row.driveScale * curveLevel(row.bias, row.knee) / plain, 0.05, 9.99);
                EXPECT_NEAR(calibrateDrive(p), want, 1e-12 * want);
            }
        }
    }
    // Out of range characters use the "reel" row's level.
    EXPECT_EQ(characterCurveLevel(-1), characterCurveLevel(3));
    EXPECT_EQ(characterCurveLevel(99), characterCurveLevel(3));
}

TEST(Makeup, LookupCases) {
    // The midpoint of two adjacent table values, so at x = 12.5 the lookup interpolates linearly
    // halfway between two columns.
    const double bus = 0.394813 + 0.5 * (0.369079 - 0.394813);
    const struct {
        const char* what;
        std::int32_t character;
        double trim, machineDrive, trackDrive;
        double expected;
    } cases[] = {
        {"defaults, x = 10", 3, 0.2, 1.0, 1.0, 5.288613},
        {"drive 2 and machine drive 2: last column", 3, 0.2, 2.0, 2.0, 2.644364},
        {"drive 0: column 0", 3, 0.2, 1.0, 0.0, 52.885913},
        {"bus at x = 12.5", 0, 2.4, 1.25, 1.0, bus},
        {"exactly x = 20", 3, 0.2, 2.0, 1.0, 2.644364},
        {"between columns 0 and 1 stays flat", 5, 0.8, 0.05, 1.0, 29.580221},
        {"out-of-range character uses reel", 9, 0.2, 1.0, 1.0, 5.288613},
        {"negative drive: column 0", 1, 3.2, 1.0, -1.0, 3.155614},
        {"NaN drive: column 0", 1, 3.2, 1.0, kNaN, 3.155614},
    };
    for (const auto& c : cases) {
        // The "exactly x = 20" and "last column" cases share a value, and out-of-range character 9
        // gives the reel defaults' value.
        EXPECT_NEAR(makeupFor(c.character, c.trim, c.machineDrive, c.trackDrive), c.expected, 1e-9) << c.what;
    }
}

TEST(Sanitize, ClampsEveryFieldAndReplacesNonFinite) {
    MachineParams wild;
    wild.character = 17;
    wild.sag = kNaN;
    wild.drift = 5.0;
    wild.bias = -kInf;
    wild.knee = 0.0;
    wild.tiltDb = 100.0;
    wild.hpfHz = kNaN;
    wild.bump = -1.0;
    wild.narrow = kInf;
    wild.quality = -4;
    wild.machineDrive = 1e300;
    // Out-of-range finite fields clamp to the nearest bound (drift 5 to 1, tilt 100 to 6, machine
    // drive 1e300 to 2), non-finite ones return to their default, and character 17 falls back to
    // 3.
    const MachineParams s = sanitized(wild);
    const MachineParams d;
    EXPECT_EQ(s.character, 3);
    EXPECT_EQ(s.sag, d.sag);
    EXPECT_EQ(s.drift, 1.0);
    EXPECT_EQ(s.bias, d.bias);
    EXPECT_EQ(s.knee, 1.0);
    EXPECT_EQ(s.tiltDb, 6.0);
    EXPECT_EQ(s.hpfHz, d.hpfHz);
    EXPECT_EQ(s.bump, 0.0);
    EXPECT_EQ(s.narrow, d.narrow);
    EXPECT_EQ(s.quality, 0);
    EXPECT_EQ(s.machineDrive, 2.0);
    // Sanitising an already default record changes nothing.
    EXPECT_TRUE(sanitized(d) == d);
}

TEST(ParamValues, RecordFromValues) {
    auto v = defaultValues();
    EXPECT_TRUE(machineParamsFromValues(v.data()) == MachineParams{});

    // Character 4.9 becomes 4 by truncation.
    v[param::kCharacter] = 4.9;  // truncated
    v[param::kQuality] = 2.0;
    v[param::kSag] = 0.92;
    v[param::kKnee] = 12.0;
    v[param::kHpf] = 100.4;  // not rounded
    v[param::kMachineDrive] = 1.5;
    MachineParams p = machineParamsFromValues(v.data());
    EXPECT_EQ(p.character, 4);
    EXPECT_EQ(p.quality, 2);
    EXPECT_EQ(p.sag, 0.92);
    EXPECT_EQ(p.knee, 12.0);
    EXPECT_EQ(p.hpfHz, 100.4);
    EXPECT_EQ(p.machineDrive, 1.5);

    // Out of range and non-finite values never reach the integer conversion unclamped.
    v[param::kCharacter] = 1e12;
    v[param::kQuality] = kNaN;
    v[param::kBias] = kInf;
    p = machineParamsFromValues(v.data());
    EXPECT_EQ(p.character, 5);
    EXPECT_EQ(p.quality, 1);
    EXPECT_EQ(p.bias, 0.05);
}

TEST(ParamValues, SettingsCarryTrackValuesTrimAndMakeup) {
    auto v = defaultValues();
    // With default values the trim and makeup are the figures of the defaults case in
    // `Makeup.LookupCases`.
    EngineSettings s = settingsFromValues(v.data());
    EXPECT_NEAR(s.driveTrim, 0.2, 1e-12);
    EXPECT_NEAR(s.makeup, 5.288613, 1e-9);
    EXPECT_EQ(s.trackDrive, 1.0);
    EXPECT_FALSE(s.anchored);

    v[param::kDrive] = 2.0;
    v[param::kMachineDrive] = 2.0;
    v[param::kMix] = 0.25;
    v[param::kOut] = -6.0;
    v[param::kAnchor] = 0.5;  // 0.5 counts as on
    s = settingsFromValues(v.data());
    EXPECT_NEAR(s.makeup, 2.644364, 1e-12);
    EXPECT_EQ(s.mix, 0.25);
    EXPECT_EQ(s.outDb, -6.0);
    EXPECT_TRUE(s.anchored);

    // With 0.5 on and 0.49 off, anchoring switches on at values of 0.5 and above.
    v[param::kAnchor] = 0.49;
    v[param::kDrive] = 0.0;
    EXPECT_FALSE(settingsFromValues(v.data()).anchored);
    // Drive 0 lands on gain column 0, the same makeup as the "drive 0" lookup case.
    EXPECT_NEAR(settingsFromValues(v.data()).makeup, 52.885913, 1e-12);
}

// The whole push: settings applied to an engine give the figures of a default instance.
TEST(ParamValues, ApplyingSettingsToAnEngine) {
    PelmorEngine e;
    e.prepare(48000.0, 512);
    auto v = defaultValues();
    v[param::kOut] = -6.0;
    e.apply(settingsFromValues(v.data()));
    EXPECT_NEAR(e.driveTrim(), 0.2, 1e-12);
    EXPECT_NEAR(e.makeup, 5.288613, 1e-9);
    // -6 dB out gives a linear gain of 10^(-0.3), about 0.501, and the static gain equals it.
    EXPECT_DOUBLE_EQ(e.outGain(), std::pow(10.0, -6.0 / 20.0));
    EXPECT_EQ(e.outGain(), e.staticGain());
}

// The calibration cache reruns the loops only when the character row, Bias or Knee moved,
// and always hands out exactly what a fresh calibration gives.
TEST(ParamValues, CachedCalibrationRerunsOnlyForCharacterBiasOrKnee) {
    struct Step {
        int index;
        double value;
        bool recomputes;
    };
    // Character 1.0 then 1.7 both truncate to row 1, so only the first recomputes. 9 clamps to 5,
    // a new row, and the later 5 matches it. Writing bias 0.4 again leaves it unchanged.
    const Step steps[] = {
        {param::kSag, 0.9, false},      {param::kDrive, 1.7, false},     {param::kMachineDrive, 0.3, false},
        {param::kTilt, -4.0, false},    {param::kQuality, 2.0, false},   {param::kKnee, 9.0, true},
        {param::kBias, 0.4, true},      {param::kCharacter, 1.0, true},  {param::kCharacter, 1.7, false},
        {param::kCharacter, 9.0, true}, {param::kCharacter, 5.0, false},  // 9 clamps to 5 (oxide)
        {param::kBias, 0.4, false},     {param::kHpf, 200.0, false},     {param::kNarrow, 6.0, false},
    };
    auto v = defaultValues();
    DriveCalibration cache;
    EXPECT_EQ(settingsFromValues(v.data(), cache).driveTrim, settingsFromValues(v.data()).driveTrim);
    // The first cached call counts as exactly one computation.
    EXPECT_EQ(cache.computed(), 1);
    for (const Step& s : steps) {
        v[s.index] = s.value;
        const long before = cache.computed();
        const EngineSettings cached = settingsFromValues(v.data(), cache);
        const EngineSettings fresh = settingsFromValues(v.data());
        EXPECT_EQ(cache.computed() - before, s.recomputes ? 1 : 0) << "index " << s.index << " = " << s.value;
        EXPECT_EQ(cached.driveTrim, fresh.driveTrim) << "index " << s.index;
        EXPECT_EQ(cached.makeup, fresh.makeup) << "index " << s.index;
        EXPECT_TRUE(cached.machine == fresh.machine);
    }
}

// The engine's clamps agree with the parameter table (the record from values and the engine's
// own sanitising) for values below, above and not numbers: a range typed twice and changed in
// one place fails here. The registry's sanitising has the same check among the plug-in tests.
TEST(ParamTable, EngineClampsFollowTheTable) {
    struct Field {
        int index;
        // A pointer to member, so one loop can probe each double field through both the value
        // array and `sanitized`.
        double MachineParams::*engine;
    };
    const Field fields[] = {
        {param::kSag, &MachineParams::sag},
        {param::kDrift, &MachineParams::drift},
        {param::kBias, &MachineParams::bias},
        {param::kKnee, &MachineParams::knee},
        {param::kTilt, &MachineParams::tiltDb},
        {param::kHpf, &MachineParams::hpfHz},
        {param::kBump, &MachineParams::bump},
        {param::kNarrow, &MachineParams::narrow},
        {param::kMachineDrive, &MachineParams::machineDrive},
    };
    for (const Field& f : fields) {
        const ParamSpec& spec = paramSpec(f.index);
        EXPECT_EQ(MachineParams{}.*f.engine, spec.def) << spec.name;
        const struct {
            double in, want;
        } probes[] = {{spec.min - 1.0, spec.min}, {spec.max + 1.0, spec.max}, {kNaN, spec.def}, {-kInf, spec.def}};
        for (const auto& probe : probes) {
            auto values = defaultValues();
            values[static_cast<size_t>(f.index)] = probe.in;
            EXPECT_EQ(machineParamsFromValues(values.data()).*f.engine, probe.want) << spec.name << " " << probe.in;
            MachineParams p;
            p.*f.engine = probe.in;
            EXPECT_EQ(sanitized(p).*f.engine, probe.want) << spec.name << " " << probe.in;
        }
    }
    auto values = defaultValues();
    values[param::kCharacter] = 9.7;
    values[param::kQuality] = -2.0;
    // Character 9.7 clamps to the table maximum and quality -2 to its minimum, both after
    // conversion to `int32_t`.
    EXPECT_EQ(machineParamsFromValues(values.data()).character, static_cast<int32_t>(paramSpec(param::kCharacter).max));
    EXPECT_EQ(machineParamsFromValues(values.data()).quality, static_cast<int32_t>(paramSpec(param::kQuality).min));
    values[param::kDrive] = 5.0;
    values[param::kMix] = kNaN;
    values[param::kOut] = -40.0;
    const EngineSettings s = settingsFromValues(values.data());
    // Drive 5 clamps to its maximum, a NaN mix takes the default, and -40 dB out clamps to the
    // table minimum.
    EXPECT_EQ(s.trackDrive, paramSpec(param::kDrive).max);
    EXPECT_EQ(s.mix, paramSpec(param::kMix).def);
    EXPECT_EQ(s.outDb, paramSpec(param::kOut).min);
}
