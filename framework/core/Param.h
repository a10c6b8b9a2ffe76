#pragma once

#include <atomic>
#include <initializer_list>
#include <string>
#include <vector>

namespace fw {

// One host parameter. The value is a double stored and loaded atomically, so any
// thread may read it without a lock. Setting a value ignores NaN, rounds stepped
// kinds (enumerations and booleans) to their step and clamps to the range;
// continuous values are only clamped. All shapes are linear.
class Param {
public:
    enum class Kind { None, Double, Enum, Bool };
    enum Flags : int {
        kFlagsNone = 0,
        kFlagCannotAutomate = 1 << 0,
    };

    Param() = default;
    Param(const Param&) = delete;
    Param& operator=(const Param&) = delete;

    void InitDouble(const char* name, double defaultVal, double minVal, double maxVal, double step,
                    const char* label = "", int flags = kFlagsNone);
    void InitEnum(const char* name, int defaultVal, std::initializer_list<const char*> labels, const char* label = "",
                  int flags = kFlagsNone);
    void InitBool(const char* name, bool defaultVal, const char* label = "", int flags = kFlagsNone,
                  const char* offText = "off", const char* onText = "on");

    Kind getKind() const { return kind_; }
    const char* getName() const { return name_.c_str(); }
    const char* getLabel() const { return label_.c_str(); }
    int getFlags() const { return flags_; }
    bool getCanAutomate() const { return (flags_ & kFlagCannotAutomate) == 0; }
    bool getStepped() const { return kind_ == Kind::Enum || kind_ == Kind::Bool; }
    double getMin() const { return minValue_; }
    double getMax() const { return maxValue_; }
    double getStep() const { return step_; }
    double getDefault() const { return defaultValue_; }
    double getDefaultNormalized() const { return toNormalized(defaultValue_); }
    int nDisplayTexts() const { return static_cast<int>(displayTexts_.size()); }
    const char* getDisplayText(int i) const;  // enumeration and boolean labels; "" out of range
    // Steps of a stepped parameter across its range (5 for an enumeration of 6), 0 for continuous.
    int getStepCount() const;

    double value() const { return value_.load(std::memory_order_relaxed); }
    bool boolValue() const { return value() >= 0.5; }
    int intValue() const { return static_cast<int>(value()); }

    // Set the plain value (NaN is ignored). Returns true when the stored value changed.
    bool set(double v);
    bool setNormalized(double n) { return set(fromNormalized(n)); }
    void setToDefault() { set(defaultValue_); }
    double getNormalized() const { return toNormalized(value()); }

    // Step rounding (stepped kinds: nearest multiple, halves away from zero) and clamping.
    // NaN stays NaN so callers can ignore it.
    double constrain(double v) const;
    double toNormalized(double plain) const;   // linear, clamped to 0..1
    double fromNormalized(double norm) const;  // linear, then constrained

    // Text of a plain value: labels for enumerations and booleans, otherwise the number with
    // as many decimals as the step has, followed by " " and the label when there is one.
    void getDisplay(double plain, char* out, int outSize) const;
    std::string getDisplay(double plain) const;
    std::string getDisplay() const { return getDisplay(value()); }
    // Text to plain value: labels (any case) and numbers for stepped kinds, numbers with an
    // optional unit label for continuous ones. The result is constrained. Bad text: false.
    bool stringToValue(const char* text, double& out) const;

    // Decimals shown for a step (0.01 -> 2, 1 -> 0, 0.1 -> 1).
    static int decimalsForStep(double step);

private:
    void initCommon(const char* paramName, Kind k, double defaultVal, double minVal, double maxVal, double stepSize,
                    const char* unitLabel, int paramFlags);

    std::atomic<double> value_{0.0};
    Kind kind_ = Kind::None;
    std::string name_;
    std::string label_;
    std::vector<std::string> displayTexts_;
    double defaultValue_ = 0.0;
    double minValue_ = 0.0;
    double maxValue_ = 1.0;
    double step_ = 0.0;
    int decimals_ = 2;
    int flags_ = kFlagsNone;
};

}  // namespace fw
