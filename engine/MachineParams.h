#pragma once

#include <cstdint>

#include "ParamTable.h"

namespace pelmor {

// The six machine characters. Any value outside 0..5 is treated as Reel.
enum class ECharacter : std::int32_t {
    Bus = 0,      // "bus"
    Valve = 1,    // "valve"
    Silicon = 2,  // "silicon"
    Reel = 3,     // "reel" (the default)
    Iron = 4,     // "iron"
    Oxide = 5,    // "oxide"
};

inline constexpr int kCharacterCount = 6;
inline constexpr std::int32_t kDefaultCharacter = static_cast<std::int32_t>(kParamTable[param::kCharacter].def);
static_assert(kParamTable[param::kCharacter].max + 1 == kCharacterCount);

// The machine-wide settings shared by every instance. Defaults are the "reel" machine.
// Ranges and defaults are the parameter table's (ParamTable.h).
struct MachineParams {
    std::int32_t character = kDefaultCharacter;       // ECharacter value
    double sag = kParamTable[param::kSag].def;        // 0..1
    double drift = kParamTable[param::kDrift].def;    // ms of delay swing at full deflection
    double bias = kParamTable[param::kBias].def;      // offset added before the curve
    double knee = kParamTable[param::kKnee].def;      // curve exponent
    double tiltDb = kParamTable[param::kTilt].def;    // dB
    double hpfHz = kParamTable[param::kHpf].def;      // Hz; 17 Hz or less is off
    double bump = kParamTable[param::kBump].def;      // dB
    double narrow = kParamTable[param::kNarrow].def;  // dB
    std::int32_t quality = static_cast<std::int32_t>(kParamTable[param::kQuality].def);  // 0 = x1, 1 = x4, 2 = x8
    double machineDrive = kParamTable[param::kMachineDrive].def;                         // linear
};

bool operator==(const MachineParams& a, const MachineParams& b);

// One row of the character table.
struct CharacterDef {
    const char* name;   // label, same as the ECharacter label
    const char* note;   // one-line sketch shown by the editor
    const char* desc;   // the circuit the character models
    double bias;        // default Bias, also the calibration's reference bias
    double knee;        // default Knee, also the calibration's reference knee
    double tiltDb;      // default Tilt
    double bump;        // default Bump
    double narrow;      // default Narrow
    double drift;       // default Drift
    double driveScale;  // base drive into the curve
};

extern const CharacterDef kCharacters[kCharacterCount];

// Makeup gain of the wet signal per character, sampled at drive multipliers 0.0, 0.1 ... 2.0.
inline constexpr int kCharacterGainColumns = 21;
extern const double kCharacterGain[kCharacterCount][kCharacterGainColumns];

// Index of the character row used for `character`: the value itself when inside 0..5, else 3.
int characterIndex(std::int32_t character);
inline const CharacterDef& characterRow(std::int32_t character) { return kCharacters[characterIndex(character)]; }

// Returns the record with every field inside its range: non-finite values take the default,
// finite ones are clamped to the parameter range, a character outside 0..5 becomes 3 and the
// quality is clamped to 0..2. The engine only ever runs on such a record.
MachineParams sanitized(const MachineParams& p);

// RMS level of one cycle of the calibration sine through the unbiased, unscaled curve with the
// negative half-wave reduced by 0.55*bias (512 points).
double curveLevel(double bias, double knee);

// curveLevel from a quarter of the points: the sine's symmetries leave 128 distinct magnitudes,
// each taken through the curve for the positive and the reduced negative half-wave, with the
// engine's vectorised curve. Equal to curveLevel within rounding (relative 1e-13). A few hundred
// nanoseconds: cheap enough for the audio thread.
double curveLevelFast(double bias, double knee);

// curveLevelFast of each character's own bias and knee, computed once when the library loads.
double characterCurveLevel(std::int32_t character);

// The calibrated drive into the curve for a record: driveScale x R(row) / R(record), clamped
// to 0.05..9.99. R(row) comes from the table above and R(record) from curveLevelFast.
double calibrateDrive(const MachineParams& p);

// Makeup gain for a character at the given calibrated drive, machine drive and track drive:
// linear interpolation in the character's row of kCharacterGain at
// x = 10 x driveTrim x machineDrive x trackDrive / driveScale.
double makeupFor(std::int32_t character, double driveTrim, double machineDrive, double trackDrive);

// Builds the machine record from the 18 parameter values: Character and Quality truncated to
// integers, the others as they are. Values outside a parameter's range are clamped to it first
// and non-finite values take the parameter's default, so the truncation is always defined.
MachineParams machineParamsFromValues(const double values[param::kCount]);

}  // namespace pelmor
