/*
 * Translates between the panel's controls and the plug-in's parameters: which parameter a control
 * drives, a character's default values, whether the advanced settings differ from a character, and
 * how a raw value is snapped and clamped. The ranges come from the shared parameter table and are
 * built once at compile time into kParamRanges, which paramRange and constrainParam both read.
 */
#include "pmui/PanelState.h"

#include <array>
#include <cmath>
#include <utility>

#include "MachineParams.h"
#include "ParamTable.h"

namespace pmui {

namespace {

// The editor's view of the one parameter table: ranges, and whether values move in whole steps
// (enumerations and switches).
constexpr ParamRange rangeOf(const pelmor::ParamSpec& spec) {
    // Every kind other than Continuous counts as stepped, so enumerations and switches move only
    // in whole steps.
    return {spec.min, spec.max, spec.kind != pelmor::ParamKind::Continuous};
}

// The pack expansion calls rangeOf once per index, so the array is filled in parameter order
// without a runtime loop.
template <std::size_t... I>
constexpr std::array<ParamRange, sizeof...(I)> rangesOf(std::index_sequence<I...>) {
    return {rangeOf(pelmor::paramSpec(static_cast<int>(I)))...};
}

// The array covers exactly the plug-in's parameter count, so indexing by parameter number cannot
// leave any parameter without a range.
static_assert(kParamCount == pelmor::param::kCount, "the editor sees every parameter");
constexpr std::array<ParamRange, kParamCount> kParamRanges = rangesOf(std::make_index_sequence<kParamCount>());

const pelmor::CharacterDef& row(int character) { return pelmor::characterRow(character); }

}  // namespace

int paramForCtrl(Ctrl ctrl, int index) {
    switch (ctrl) {
        case Ctrl::Sag:
            return pelmor::param::kSag;
        case Ctrl::Drift:
            return pelmor::param::kDrift;
        case Ctrl::MachineDrive:
            return pelmor::param::kMachineDrive;
        case Ctrl::Character:
            return pelmor::param::kCharacter;
        case Ctrl::AdvKnob:
            // Advanced knobs map to consecutive parameters starting at kBias, so index 2 gives
            // kBias + 2. An index outside 0..kAdvKnobCount-1 gives -1.
            return index >= 0 && index < kAdvKnobCount ? pelmor::param::kBias + index : -1;
        case Ctrl::Drive:
            return pelmor::param::kDrive;
        case Ctrl::Mix:
            return pelmor::param::kMix;
        case Ctrl::Out:
            return pelmor::param::kOut;
        case Ctrl::Anchor:
            return pelmor::param::kAnchor;
        case Ctrl::Bypass:
            return pelmor::param::kBypass;
        case Ctrl::Match:
            return pelmor::param::kMatch;
        case Ctrl::Delta:
            return pelmor::param::kDelta;
        default:
            return -1;
    }
}

// Character, the advanced knobs and the switches have no default here: the function returns false
// and leaves value untouched.
bool defaultFor(Ctrl ctrl, int character, float& value) {
    switch (ctrl) {
        case Ctrl::Sag:
            value = 0.55f;
            return true;
        case Ctrl::Drift:
            value = static_cast<float>(row(character).drift);
            return true;
        case Ctrl::MachineDrive:
        case Ctrl::Drive:
        case Ctrl::Mix:
            value = 1.0f;
            return true;
        case Ctrl::Out:
            value = 0.0f;
            return true;
        default:
            return false;
    }
}

float defaultForAdv(AdvKnob knob, int character) {
    const pelmor::CharacterDef& d = row(character);
    switch (knob) {
        case AdvKnob::Bias:
            return static_cast<float>(d.bias);
        case AdvKnob::Knee:
            return static_cast<float>(d.knee);
        case AdvKnob::Tilt:
            return static_cast<float>(d.tiltDb);
        case AdvKnob::Hpf:
            return 16.0f;
        case AdvKnob::Bump:
            return static_cast<float>(d.bump);
        case AdvKnob::Narrow:
            return static_cast<float>(d.narrow);
    }
    // Reached only for a value outside the listed enumerators.
    return 0.0f;
}

bool isCustomMachine(int character, double bias, double knee, double tilt, double bump, double narrow) {
    const pelmor::CharacterDef& d = row(character);
    constexpr double kTolerance = 0.0001;
    // A NaN compares false everywhere; treat it as differing so it is never hidden.
    auto differs = [](double a, double b) { return !(std::fabs(a - b) <= kTolerance); };
    // A difference of at most 0.0001 counts as equal: a bias of 0.50005 against 0.5 is not custom.
    return differs(bias, d.bias) || differs(knee, d.knee) || differs(tilt, d.tiltDb) || differs(bump, d.bump) ||
           differs(narrow, d.narrow);
}

const ParamRange& paramRange(int param) {
    static constexpr ParamRange kNone{};
    // An out-of-range index gets a static default range, so the returned reference stays valid.
    return param >= 0 && param < kParamCount ? kParamRanges[static_cast<std::size_t>(param)] : kNone;
}

bool constrainParam(int param, double value, double& plain, double& normalized) {
    if (param < 0 || param >= kParamCount || !std::isfinite(value)) return false;
    const ParamRange& r = kParamRanges[static_cast<std::size_t>(param)];
    // Rounding comes before clamping. In a 0..4 stepped range, 2.6 becomes 3 and the normalized
    // value is 0.75.
    double v = r.stepped ? std::round(value) : value;
    if (v < r.min) v = r.min;
    if (v > r.max) v = r.max;
    plain = v;
    const double n = (v - r.min) / (r.max - r.min);
    normalized = n < 0.0 ? 0.0 : (n > 1.0 ? 1.0 : n);
    return true;
}

}  // namespace pmui
