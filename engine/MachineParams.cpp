/*
 * Holds the character table and the per-character makeup gain table, and turns raw parameter
 * values into a range-checked machine record. The drive calibration measures the RMS level a sine
 * reaches through the curve at the record's bias and knee. It compares that level with the same
 * measure at the character's own bias and knee, which is computed once at load. calibrateDrive
 * scales the character's driveScale by that ratio, and makeupFor then reads the gain table at the
 * resulting overall drive. curveLevel is the direct 512-point measure, and curveLevelFast reaches
 * the same sum from a quarter of the points through the engine's vectorised curve.
 */
#include "MachineParams.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "Kernels.h"

namespace pelmor {

// Rows follow the ECharacter order; after the three strings, the numbers are bias, knee, tiltDb,
// bump, narrow, drift and driveScale, in CharacterDef's field order.
const CharacterDef kCharacters[kCharacterCount] = {
    {"bus", "the only progressive one \xE2\x80\x94 even, soft, ceilings early", "dual-stage valve & FET bus", 0.45, 4.5,
     -0.5, 0.0, 0.0, 0.0, 2.4},
    {"valve", "discreet tube, breaks late", "discrete triode stage", 0.12, 3.0, 0.0, 0.0, 0.0, 0.0, 3.2},
    {"silicon", "plenty of material from a gentle slope starting very low", "transistor saturator", 0.2, 3.0, 0.0, 0.0,
     0.0, 0.0, 3.1},
    {"reel", "tape: odd, band narrowing and drift \xE2\x80\x94 the default", "transformer tape stage", 0.05, 4.5, 0.0,
     0.0, 3.0, 0.06, 0.2},
    {"iron", "transformer: clean, then it breaks (the sharpest knee)", "passive iron & valve", 0.12, 12.0, 0.0, 0.0,
     0.0, 0.0, 3.3},
    {"oxide", "tape bias: even and bright (+3 dB at 8 kHz)", "tape bias & oxide", 0.45, 1.0, 3.0, 0.0, 0.0, 0.0, 0.8},
};

// Column j holds the makeup at x = j in makeupFor, where x = 10 x the drive multiplier when the
// record sits at the character's reference bias and knee; makeupFor interpolates linearly between
// neighbouring columns.
const double kCharacterGain[kCharacterCount][kCharacterGainColumns] = {
    // bus
    {4.248697, 4.248697, 2.131658, 1.428922, 1.079612, 0.871485, 0.733751, 0.636056, 0.563232, 0.506868, 0.461945,
     0.425291, 0.394813, 0.369079, 0.347079, 0.32808,  0.311539, 0.297039, 0.284256, 0.272933, 0.262859},
    // valve
    {3.155614, 3.155614, 1.581513, 1.058628, 0.798834, 0.644469, 0.542906, 0.471525, 0.418975, 0.378923, 0.347558,
     0.322448, 0.301972, 0.28501,  0.270766, 0.25866,  0.248261, 0.239243, 0.231357, 0.224406, 0.218237},
    // silicon
    {3.286169, 3.286169, 1.648852, 1.105368, 0.835256, 0.674487, 0.5684,   0.493555, 0.43822,  0.395864, 0.362562,
     0.335809, 0.313931, 0.295768, 0.280491, 0.267494, 0.256324, 0.246635, 0.238163, 0.230698, 0.224077},
    // reel
    {52.885913, 52.885913, 26.44296, 17.628643, 13.221486, 10.577192, 8.81433,  7.555144, 6.610756, 5.876232, 5.288613,
     4.807835,  4.407188,  4.068179, 3.777602,  3.525768,  3.305415,  3.110986, 2.938162, 2.783531, 2.644364},
    // iron
    {3.050476, 3.050476, 1.525238, 1.01683,  0.76266,  0.610258, 0.508902, 0.437009, 0.383861, 0.343464, 0.312132,
     0.287431, 0.267678, 0.251678, 0.238552, 0.227649, 0.218479, 0.210678, 0.20397,  0.198144, 0.19304},
    // oxide
    {29.580221, 29.580221, 14.786964, 9.852783, 7.383361, 5.899832, 4.909236, 4.200302, 3.667399, 3.251865, 2.918511,
     2.644941,  2.416246,  2.222105,  2.055147, 1.909981, 1.78257,  1.669838, 1.569398, 1.479376, 1.39829},
};

// Exact field-by-field equality; PelmorEngine::apply uses it to skip reapplying a machine record
// that has not changed.
bool operator==(const MachineParams& a, const MachineParams& b) {
    return a.character == b.character && a.sag == b.sag && a.drift == b.drift && a.bias == b.bias && a.knee == b.knee &&
           a.tiltDb == b.tiltDb && a.hpfHz == b.hpfHz && a.bump == b.bump && a.narrow == b.narrow &&
           a.quality == b.quality && a.machineDrive == b.machineDrive;
}

int characterIndex(std::int32_t character) {
    // Out-of-range values are not clamped but replaced by kDefaultCharacter (3), so -1 and 6 both
    // select the reel row.
    return (character >= 0 && character < kCharacterCount) ? static_cast<int>(character) : kDefaultCharacter;
}

// Unlike machineParamsFromValues, an out-of-range character is not clamped: 7 becomes 3 here,
// while a value of 7 there is clamped to 5.
MachineParams sanitized(const MachineParams& p) {
    MachineParams s;
    s.character = characterIndex(p.character);
    s.sag = clampToParam(param::kSag, p.sag);
    s.drift = clampToParam(param::kDrift, p.drift);
    s.bias = clampToParam(param::kBias, p.bias);
    s.knee = clampToParam(param::kKnee, p.knee);
    s.tiltDb = clampToParam(param::kTilt, p.tiltDb);
    s.hpfHz = clampToParam(param::kHpf, p.hpfHz);
    s.bump = clampToParam(param::kBump, p.bump);
    s.narrow = clampToParam(param::kNarrow, p.narrow);
    s.quality = truncatedParam(param::kQuality, p.quality);
    s.machineDrive = clampToParam(param::kMachineDrive, p.machineDrive);
    return s;
}

// The curve is y = u / (1 + |u|^k)^(1/k), with a knee below 1 raised to 1. The negative half-wave
// is scaled by n before shaping, so bias 1 gives n = 0.45 and bias 0 leaves the wave symmetric.
// The result is the RMS over the full cycle i = 0..511.
double curveLevel(double bias, double knee) {
    const double k = std::max(knee, 1.0);
    const double n = 1.0 - 0.55 * bias;
    double sum = 0.0;
    for (int i = 0; i < 512; ++i) {
        const double s = std::sin(2.0 * std::numbers::pi * i / 512.0);
        const double u = s >= 0.0 ? s : n * s;
        const double y = u / std::pow(1.0 + std::pow(std::fabs(u), k), 1.0 / k);
        sum += y * y;
    }
    return std::sqrt(sum / 512.0);
}

namespace {

// sin(2 pi i / 512) for i = 1..128: over the 512 points of the calibration sine, i and 256 - i
// give the same value on the positive half-wave (i = 128 once), and the negative half-wave
// repeats the same magnitudes; 0 and 256 contribute nothing.
constexpr int kQuarter = 128;
const std::array<double, kQuarter> kQuarterSine = [] {
    std::array<double, kQuarter> s{};
    for (int i = 1; i <= kQuarter; ++i) s[i - 1] = std::sin(2.0 * std::numbers::pi * i / 512.0);
    return s;
}();

// Built during static initialisation after kQuarterSine and kCharacters, which are defined earlier
// in this file, so curveLevelFast sees both already filled.
const std::array<double, kCharacterCount> kCharacterLevel = [] {
    std::array<double, kCharacterCount> r{};
    for (int c = 0; c < kCharacterCount; ++c) r[c] = curveLevelFast(kCharacters[c].bias, kCharacters[c].knee);
    return r;
}();

}  // namespace

// u holds the 128 positive-half samples (sine points i = 1..128) followed by the same magnitudes
// times n; phiFor shapes all 256 values in place.
double curveLevelFast(double bias, double knee) {
    const double k = std::max(knee, 1.0);
    const double n = 1.0 - 0.55 * bias;
    double u[2 * kQuarter];
    for (int i = 0; i < kQuarter; ++i) {
        u[i] = kQuarterSine[i];
        u[kQuarter + i] = n * kQuarterSine[i];
    }
    kernel::phiFor(kernel::table(kernel::bestSimd()), u, u, 2 * kQuarter, k);
    double sum = 0.0;
    // Indices 0..126 stand for sine points 1..127, and each has a mirror at 256 - i, so their
    // squares count twice. The peak entries at 127 and 255 (points 128 and 384) occur once. The
    // zero crossings add nothing, and dividing by 512 matches curveLevel.
    for (int i = 0; i < kQuarter - 1; ++i) sum += u[i] * u[i] + u[kQuarter + i] * u[kQuarter + i];
    sum = 2.0 * sum + u[kQuarter - 1] * u[kQuarter - 1] + u[2 * kQuarter - 1] * u[2 * kQuarter - 1];
    return std::sqrt(sum / 512.0);
}

double characterCurveLevel(std::int32_t character) { return kCharacterLevel[characterIndex(character)]; }

double calibrateDrive(const MachineParams& p) {
    const CharacterDef& row = characterRow(p.character);
    const double rRef = characterCurveLevel(p.character);
    const double rUser = curveLevelFast(p.bias, p.knee);
    const double trim = row.driveScale * rRef / (rUser > 0.0 ? rUser : 1e-9);
    if (!(trim >= 0.05)) return 0.05;  // also catches NaN
    return trim > 9.99 ? 9.99 : trim;
}

// At reference settings driveTrim equals driveScale, so x = 10 x machineDrive x trackDrive. For
// example, with trackDrive 1.25 and machineDrive 1, x = 12.5 and the result is g[12] + 0.5 x
// (g[13] - g[12]). Any x of 20 or more reads the last column.
double makeupFor(std::int32_t character, double driveTrim, double machineDrive, double trackDrive) {
    const int c = characterIndex(character);
    const double* g = kCharacterGain[c];
    const double x = 10.0 * driveTrim * machineDrive * trackDrive / kCharacters[c].driveScale;
    if (!(x > 0.0)) return g[0];  // x <= 0, and NaN
    if (x >= 20.0) return g[20];
    const int i = static_cast<int>(x);
    return g[i] + (x - i) * (g[i + 1] - g[i]);
}

// Character is clamped to 0..5 and then truncated, so 4.7 gives 4 and 7 gives 5; quality is
// handled the same way over 0..2.
MachineParams machineParamsFromValues(const double values[param::kCount]) {
    MachineParams p;
    p.character = truncatedParam(param::kCharacter, values[param::kCharacter]);
    p.sag = clampToParam(param::kSag, values[param::kSag]);
    p.drift = clampToParam(param::kDrift, values[param::kDrift]);
    p.bias = clampToParam(param::kBias, values[param::kBias]);
    p.knee = clampToParam(param::kKnee, values[param::kKnee]);
    p.tiltDb = clampToParam(param::kTilt, values[param::kTilt]);
    p.hpfHz = clampToParam(param::kHpf, values[param::kHpf]);
    p.bump = clampToParam(param::kBump, values[param::kBump]);
    p.narrow = clampToParam(param::kNarrow, values[param::kNarrow]);
    p.quality = truncatedParam(param::kQuality, values[param::kQuality]);
    p.machineDrive = clampToParam(param::kMachineDrive, values[param::kMachineDrive]);
    return p;
}

}  // namespace pelmor
