/*
 * Keeps each parameter's stored value rounded and clamped, and converts values to and from text.
 * The Init methods fill the display texts for enumerations and booleans, then hand off to
 * initCommon, which orders the range, cleans the step, picks the decimals and stores the
 * constrained default. set, fromNormalized, getDisplay and stringToValue all pass through
 * constrain, so stored values and parsed text obey the same range and rounding. Text parsing
 * relies on the local helpers: whitespace trimming, an ASCII case-insensitive compare for labels
 * and units, and a sign-aware wrapper around std::from_chars.
 */
#include "core/Param.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace fw {

namespace {

// The six characters std::isspace accepts in the "C" locale, tested without any locale lookup.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Trimmed view of a C string.
void trim(const char*& begin, const char*& end) {
    while (begin < end && isSpace(*begin)) ++begin;
    while (end > begin && isSpace(end[-1])) --end;
}

// Lengths must match first; only ASCII A-Z is folded, so any other byte must match exactly. "DB"
// matches "dB", "dB " does not.
bool equalsNoCase(const char* a, const char* aEnd, const std::string& b) {
    if (static_cast<size_t>(aEnd - a) != b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Parses a finite number at the start of [begin, end); returns the end of the number or null.
const char* parseNumber(const char* begin, const char* end, double& out) {
    // std::from_chars accepts '-' but not '+', so the sign is taken here and applied afterwards.
    // "-0.5 dB" reads 0.5, stores -0.5 and returns a pointer to " dB".
    const char* p = begin;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = (*p == '-');
        ++p;
    }
    // A second sign ("--3", "+-3") is rejected; without this check, from_chars would read "-3"
    // after the '-' and the result would turn positive.
    if (p < end && (*p == '+' || *p == '-')) return nullptr;
    double v = 0.0;
    auto res = std::from_chars(p, end, v, std::chars_format::general);
    if (res.ec != std::errc()) return nullptr;
    if (!std::isfinite(v)) return nullptr;  // "nan", "inf"
    out = negative ? -v : v;
    return res.ptr;
}

}  // namespace

// The order matters: constrain needs kind_, step_ and the range, so those are set before the
// default. A reversed range such as (10, 0) becomes 0..10; a step that is zero, negative or not
// finite becomes 0, which shows 2 decimals.
void Param::initCommon(const char* paramName, Kind k, double defaultVal, double minVal, double maxVal, double stepSize,
                       const char* unitLabel, int paramFlags) {
    name_ = paramName ? paramName : "";
    label_ = unitLabel ? unitLabel : "";
    kind_ = k;
    if (minVal > maxVal) std::swap(minVal, maxVal);
    minValue_ = minVal;
    maxValue_ = maxVal;
    step_ = (stepSize > 0.0 && std::isfinite(stepSize)) ? stepSize : 0.0;
    decimals_ = decimalsForStep(step_);
    flags_ = paramFlags;
    defaultValue_ = constrain(defaultVal);
    // constrain passes NaN through, so a NaN default falls back to the minimum.
    if (std::isnan(defaultValue_)) defaultValue_ = minValue_;
    value_.store(defaultValue_, std::memory_order_relaxed);
}

void Param::InitDouble(const char* paramName, double defaultVal, double minVal, double maxVal, double stepSize,
                       const char* unitLabel, int paramFlags) {
    // Cleared so that re-initializing a parameter that was an enumeration leaves no stale labels.
    displayTexts_.clear();
    initCommon(paramName, Kind::Double, defaultVal, minVal, maxVal, stepSize, unitLabel, paramFlags);
}

void Param::InitEnum(const char* paramName, int defaultVal, std::initializer_list<const char*> labels,
                     const char* unitLabel, int paramFlags) {
    displayTexts_.clear();
    for (const char* l : labels) displayTexts_.emplace_back(l ? l : "");
    // Range 0..n-1 with step 1: four labels give 0..3, and a default of 5 is clamped to 3. An
    // empty list gives 0..0.
    const double maxVal = labels.size() > 0 ? static_cast<double>(labels.size() - 1) : 0.0;
    initCommon(paramName, Kind::Enum, defaultVal, 0.0, maxVal, 1.0, unitLabel, paramFlags);
}

void Param::InitBool(const char* paramName, bool defaultVal, const char* unitLabel, int paramFlags, const char* offText,
                     const char* onText) {
    displayTexts_.clear();
    displayTexts_.emplace_back(offText ? offText : "off");
    displayTexts_.emplace_back(onText ? onText : "on");
    initCommon(paramName, Kind::Bool, defaultVal ? 1.0 : 0.0, 0.0, 1.0, 1.0, unitLabel, paramFlags);
}

const char* Param::getDisplayText(int i) const {
    if (i < 0 || i >= nDisplayTexts()) return "";
    return displayTexts_[static_cast<size_t>(i)].c_str();
}

// Only enumerations and booleans count steps; a Double with step 0.01 still returns 0. Six labels:
// (5 - 0) / 1 = 5.
int Param::getStepCount() const {
    if (!getStepped() || step_ <= 0.0) return 0;
    return static_cast<int>(std::lround((maxValue_ - minValue_) / step_));
}

double Param::constrain(double v) const {
    if (std::isnan(v)) return v;
    // Only stepped kinds are rounded; a Double is clamped only. With step 1 and range 0..3, 2.5
    // becomes 3 and -0.5 becomes -1, then 0.
    if (getStepped() && step_ > 0.0) v = std::round(v / step_) * step_;  // std::round: halves away from zero
    return std::clamp(v, minValue_, maxValue_);
}

// The comparison follows constrain, so 2.4 on an enumeration already at 2 returns false. NaN
// leaves the value untouched.
bool Param::set(double v) {
    const double c = constrain(v);
    if (std::isnan(c)) return false;
    const double old = value_.exchange(c, std::memory_order_relaxed);
    return old != c;
}

double Param::toNormalized(double plain) const {
    const double range = maxValue_ - minValue_;
    if (std::isnan(plain)) return 0.0;
    // A zero range (one label, or min equal to max) returns 0 instead of dividing by zero. Range
    // -24..24 with plain 0 gives 0.5.
    if (!(range > 0.0)) return 0.0;
    return std::clamp((plain - minValue_) / range, 0.0, 1.0);
}

// NaN is passed on so that set ignores it. Enumeration 0..3 with 0.5: 0 + 0.5 * 3 = 1.5, which
// rounds to 2.
double Param::fromNormalized(double norm) const {
    if (std::isnan(norm)) return norm;
    norm = std::clamp(norm, 0.0, 1.0);
    return constrain(minValue_ + norm * (maxValue_ - minValue_));
}

// Returns the first d from 0 to 5 at which step * 10^d lies within a relative 1e-9 of an integer:
// 0.25 gives 2, 0.001 gives 3. Steps that fit none of these give 6.
int Param::decimalsForStep(double stepSize) {
    if (!(stepSize > 0.0) || !std::isfinite(stepSize)) return 2;
    for (int d = 0; d < 6; ++d) {
        const double scaled = stepSize * std::pow(10.0, d);
        if (std::fabs(scaled - std::round(scaled)) < 1e-9 * std::max(1.0, scaled)) return d;
    }
    return 6;
}

void Param::getDisplay(double plain, char* out, int outSize) const {
    if (!out || outSize <= 0) return;
    out[0] = '\0';
    // NaN asks for the current value.
    if (std::isnan(plain)) plain = value();
    plain = constrain(plain);
    if (kind_ == Kind::Enum || kind_ == Kind::Bool) {
        // The minimum of both stepped kinds is 0, so the index is the rounded plain value; an
        // index without a label shows "".
        const int idx = static_cast<int>(std::lround(plain - minValue_));
        std::snprintf(out, static_cast<size_t>(outSize), "%s", getDisplayText(idx));
        return;
    }
    char number[64];
    std::snprintf(number, sizeof number, "%.*f", decimals_, plain);
    // A value that rounds to zero shows without a sign ("-0.00" reads as a fault).
    bool allZero = true;
    // -0.001 at 2 decimals prints "-0.00". No digit 1-9 appears, so the sign is skipped and "0.00"
    // is shown.
    for (const char* p = number; *p; ++p)
        if (*p >= '1' && *p <= '9') allZero = false;
    const char* shown = (allZero && number[0] == '-') ? number + 1 : number;
    if (label_.empty())
        std::snprintf(out, static_cast<size_t>(outSize), "%s", shown);
    else
        std::snprintf(out, static_cast<size_t>(outSize), "%s %s", shown, label_.c_str());
}

std::string Param::getDisplay(double plain) const {
    char buf[128];
    // Text longer than 127 characters is cut by snprintf.
    getDisplay(plain, buf, sizeof buf);
    return buf;
}

bool Param::stringToValue(const char* text, double& out) const {
    if (!text) return false;
    const char* begin = text;
    const char* end = text + std::strlen(text);
    trim(begin, end);
    if (begin == end) return false;

    // Labels are tried before numbers: with labels {"Low", "High"}, " high " gives 1 and "1" also
    // gives 1.
    if (kind_ == Kind::Enum || kind_ == Kind::Bool) {
        for (size_t i = 0; i < displayTexts_.size(); ++i) {
            if (equalsNoCase(begin, end, displayTexts_[i])) {
                out = constrain(minValue_ + static_cast<double>(i));
                return true;
            }
        }
    }

    double v = 0.0;
    const char* rest = parseNumber(begin, end, v);
    if (!rest) return false;
    const char* restEnd = end;
    // The unit may follow with or without a space: "-6 dB" and "-6dB" both give -6 when the label
    // is "dB", while "-6 Hz" or "-6 x" fail.
    trim(rest, restEnd);
    if (rest != restEnd) {
        // Only the parameter's own unit may follow the number.
        if (label_.empty() || !equalsNoCase(rest, restEnd, label_)) return false;
    }
    // Out-of-range numbers are clamped, not rejected: "9" on 0..3 gives 3.
    out = constrain(v);
    return true;
}

}  // namespace fw
