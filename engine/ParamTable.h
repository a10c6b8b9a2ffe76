#pragma once
// The 18 parameters of the plug-in: index, name, kind, default, range, step, label, flags and
// group. The one source of these numbers: the plug-in's host parameters, the engine's clamps,
// the registry's sanitising and the factory presets all read them from here. No host-format
// or registry types, so every layer can include it.

#include <cmath>
#include <cstdint>

namespace pelmor {

// Parameter indices (also the host parameter ids and the order of the values in the state chunk).
namespace param {
inline constexpr int kCharacter = 0;
inline constexpr int kSag = 1;
inline constexpr int kDrift = 2;
inline constexpr int kBias = 3;
inline constexpr int kKnee = 4;
inline constexpr int kTilt = 5;
inline constexpr int kHpf = 6;
inline constexpr int kBump = 7;
inline constexpr int kNarrow = 8;
inline constexpr int kQuality = 9;
inline constexpr int kDrive = 10;
inline constexpr int kMix = 11;
inline constexpr int kOut = 12;
inline constexpr int kAnchor = 13;
inline constexpr int kBypass = 14;
inline constexpr int kMatch = 15;
inline constexpr int kDelta = 16;
inline constexpr int kMachineDrive = 17;
inline constexpr int kCount = 18;
}  // namespace param

enum class ParamKind : std::uint8_t { Enumeration, Continuous, Boolean };

// machine: shared by every instance; track: this track's own, travels with A/B and undo;
// switch: this instance's own, ORed with the machine-wide switch word.
enum class ParamGroup : std::uint8_t { Machine, Track, Switch };

struct ParamSpec {
    const char* name;
    ParamKind kind;
    double def;
    double min;
    double max;
    double step;
    const char* label;  // unit text after a continuous value, "" for none
    bool automatable;
    ParamGroup group;
};

inline constexpr const char* kCharacterLabels[] = {"bus", "valve", "silicon", "reel", "iron", "oxide"};
inline constexpr const char* kQualityLabels[] = {"x1", "x4", "x8"};

inline constexpr ParamSpec kParamTable[param::kCount] = {
    {"Character", ParamKind::Enumeration, 3, 0, 5, 1, "", true, ParamGroup::Machine},
    {"Sag", ParamKind::Continuous, 0.55, 0, 1, 0.01, "", true, ParamGroup::Machine},
    {"Drift", ParamKind::Continuous, 0.06, 0, 1, 0.01, "", true, ParamGroup::Machine},
    {"Bias", ParamKind::Continuous, 0.05, 0, 1, 0.01, "", true, ParamGroup::Machine},
    {"Knee", ParamKind::Continuous, 4.5, 1, 14, 0.01, "", true, ParamGroup::Machine},
    {"Tilt", ParamKind::Continuous, 0, -6, 6, 0.01, "dB", true, ParamGroup::Machine},
    {"HPF", ParamKind::Continuous, 16, 16, 400, 1, "Hz", true, ParamGroup::Machine},
    {"Bump", ParamKind::Continuous, 0, 0, 3, 0.01, "", true, ParamGroup::Machine},
    {"Narrow", ParamKind::Continuous, 3, 0, 6, 0.01, "", true, ParamGroup::Machine},
    {"Quality", ParamKind::Enumeration, 1, 0, 2, 1, "", true, ParamGroup::Machine},
    {"Drive", ParamKind::Continuous, 1, 0, 2, 0.01, "", true, ParamGroup::Track},
    {"Mix", ParamKind::Continuous, 1, 0, 1, 0.01, "", true, ParamGroup::Track},
    {"Out", ParamKind::Continuous, 0, -12, 12, 0.1, "dB", true, ParamGroup::Track},
    {"Anchor", ParamKind::Boolean, 0, 0, 1, 1, "", true, ParamGroup::Track},
    {"Bypass", ParamKind::Boolean, 0, 0, 1, 1, "", true, ParamGroup::Switch},
    {"Match", ParamKind::Boolean, 1, 0, 1, 1, "", false, ParamGroup::Switch},
    {"Delta", ParamKind::Boolean, 0, 0, 1, 1, "", false, ParamGroup::Switch},
    {"Machine Drive", ParamKind::Continuous, 1, 0, 2, 0.01, "", true, ParamGroup::Machine},
};

constexpr const ParamSpec& paramSpec(int index) { return kParamTable[index]; }

// A parameter's default as the record types hold it (f32 in the registry, integers for the
// enumerations and booleans).
template <class T>
constexpr T paramDefault(int index) {
    return static_cast<T>(kParamTable[index].def);
}

constexpr bool isMachineParam(int index) {
    return index >= 0 && index < param::kCount && kParamTable[index].group == ParamGroup::Machine;
}

// The enumerations' label lists are as long as their ranges.
static_assert(kParamTable[param::kCharacter].max + 1 == sizeof kCharacterLabels / sizeof kCharacterLabels[0]);
static_assert(kParamTable[param::kQuality].max + 1 == sizeof kQualityLabels / sizeof kQualityLabels[0]);

// v clamped to lo..hi; a non-finite v gives the fallback. T is double for parameter values,
// float for the registry's records.
template <class T>
inline T clampOr(T v, T lo, T hi, T fallback) {
    if (!std::isfinite(v)) return fallback;
    return v < lo ? lo : (v > hi ? hi : v);
}

// v brought into parameter `index`'s range; a non-finite v gives its default.
inline double clampToParam(int index, double v) {
    const ParamSpec& s = kParamTable[index];
    return clampOr(v, s.min, s.max, s.def);
}
inline float clampToParam(int index, float v) {
    const ParamSpec& s = kParamTable[index];
    return clampOr(v, static_cast<float>(s.min), static_cast<float>(s.max), static_cast<float>(s.def));
}

// Clamped to the parameter's range and truncated toward zero (enumerations); a non-finite v
// gives the default.
inline std::int32_t truncatedParam(int index, double v) { return static_cast<std::int32_t>(clampToParam(index, v)); }

}  // namespace pelmor
