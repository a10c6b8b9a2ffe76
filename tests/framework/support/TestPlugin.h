/*
 * Provides the plug-in and host-bridge doubles the framework tests run against. TestPlug is built
 * through testDefinition's factory with four parameters. It counts live and constructing instances
 * in static atomics, and it logs blocks, parameter callbacks, idle and track-info calls into fixed
 * arrays or mutex-guarded vectors that tests read afterwards. RecordingBridge logs each edit,
 * latency, resize and main-thread request, and answers track queries from fields the test sets.
 * Tests set the static knobs before construction and read the logs once the calls they check have
 * returned.
 */
#pragma once

// A small plug-in for framework tests: a gain parameter that audibly scales the signal, an
// enumeration, a switch and a switch that cannot be automated. It records its callbacks into
// preallocated storage so the audio path stays free of allocations.

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/PluginCore.h"

namespace fwtest {

// Enumerators double as parameter indices; kNumTestParams sizes the config.
enum TestParam : int { kGain = 0, kMode, kSwitch, kLocked, kNumTestParams };

// Built once on first use and shared by every instance and by the definition.
inline const fw::Config& testConfig() {
    static const fw::Config c = [] {
        fw::Config x;
        x.nParams = kNumTestParams;
        x.pluginName = "TestPlug";
        x.mfrName = "Tester";
        x.vendorVersion = 0x00020103;
        x.uniqueID = 0x54706C67;  // 'Tplg'
        x.mfrID = 0x54657374;     // 'Test'
        return x;
    }();
    return c;
}

// Ends with nullptr so a reader can find the end of the list.
inline const char* const kTestFeatures[] = {"audio-effect", "utility", nullptr};

inline const fw::FormatIdentity& testIdentity() {
    static const fw::FormatIdentity id = [] {
        fw::FormatIdentity x;
        x.vst3SubCategories = "Fx|Tools";
        x.clapId = "org.test.plug";
        x.clapDescription = "A test plug-in";
        x.clapFeatures = kTestFeatures;
        return x;
    }();
    return id;
}

// offset is the sample offset for audio-side calls and -2 for UI-side calls.
struct ParamCall {
    int idx;
    fw::ParamSource source;
    int offset;
};

class TestPlug : public fw::PluginCore {
public:
    // Raised only after a construction succeeds, so a throwing constructor leaves it unchanged
    // even though no destructor runs.
    static inline std::atomic<int> liveInstances{0};
    static inline std::atomic<int> constructing{0};
    // Highest number of constructors running at the same time, so tests can see whether
    // constructions overlapped.
    static inline std::atomic<int> maxConstructing{0};
    // Set by a test to make the next constructions slow or failing.
    static inline std::atomic<int> constructDelayMs{0};
    static inline std::atomic<bool> throwInConstructor{false};

    explicit TestPlug(const fw::InstanceInfo& info) : fw::PluginCore(info, testConfig()) {
        const int now = ++constructing;
        int prev = maxConstructing.load();
        // Lock-free maximum: compare_exchange_weak reloads prev on failure, and the loop ends once
        // the stored peak is at least now.
        while (now > prev && !maxConstructing.compare_exchange_weak(prev, now)) {}
        getParam(kGain)->InitDouble("Gain", 1.0, 0.0, 2.0, 0.01, "x");
        getParam(kMode)->InitEnum("Mode", 0, {"a", "b", "c"});
        getParam(kSwitch)->InitBool("Switch", false);
        getParam(kLocked)->InitBool("Locked", false, "", fw::Param::kFlagCannotAutomate);
        setEditorSize(400, 300);
        if (const int ms = constructDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        // Snapshot showing whether any idle pass ran before construction finished.
        idleCallsAtEndOfConstructor = idleCalls.load();
        // Lowered before the optional throw, so a failed construction still leaves constructing
        // balanced.
        --constructing;
        if (throwInConstructor.load()) throw std::runtime_error("construction failed");
        ++liveInstances;
    }
    ~TestPlug() override { --liveInstances; }

    void OnReset() override { log("reset"); }
    void OnActivate(bool active) override { log(active ? "activate" : "deactivate"); }
    void OnRestoreState() override { log("restore"); }

    void ProcessBlock(double** inputs, double** outputs, int nFrames) override {
        const int n = blockCount.load(std::memory_order_relaxed);
        // Only the first 4096 blocks are stored, but every block still increases the count.
        if (n < static_cast<int>(blockSizes.size())) {
            blockSizes[static_cast<size_t>(n)] = nFrames;
            blockInPtr[static_cast<size_t>(n)] = inputs[0];
            blockOutPtr[static_cast<size_t>(n)] = outputs[0];
        }
        blockCount.store(n + 1, std::memory_order_relaxed);
        lastIn = nInChansConnected();
        lastOut = nOutChansConnected();
        lastRunning = getTransportIsRunning();
        lastPos = getSamplePos();
        const double g = getParam(kGain)->value();
        // Always writes two channels; with the default gain of 1 and injectValue 0, output equals
        // input.
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < nFrames; ++i) outputs[c][i] = inputs[c][i] * g + injectValue;
    }

    using fw::PluginCore::OnParamChange;
    void OnParamChange(int idx, fw::ParamSource source, int offset) override {
        const int n = paramCallCount.load(std::memory_order_relaxed);
        // Past the log's 8192 entries, calls are counted but not stored.
        if (n < static_cast<int>(paramCallLog.size())) paramCallLog[static_cast<size_t>(n)] = {idx, source, offset};
        paramCallCount.store(n + 1, std::memory_order_relaxed);
        // With latencyOnParam set, a Mode change reports that latency from inside the parameter
        // callback.
        if (latencyOnParam >= 0 && idx == kMode) SetLatency(latencyOnParam);
    }
    void OnParamChangeUI(int idx, fw::ParamSource source) override {
        const int n = paramCallCount.load(std::memory_order_relaxed);
        // UI calls are stored as idx + 1000 with offset -2, so they stand apart in the shared log;
        // a UI change of Mode logs 1001.
        if (n < static_cast<int>(paramCallLog.size())) paramCallLog[static_cast<size_t>(n)] = {idx + 1000, source, -2};
        paramCallCount.store(n + 1, std::memory_order_relaxed);
    }

    void OnIdle() override {
        idleThread.store(std::this_thread::get_id());
        ++idleCalls;
        // Counts before throwing, so tests see the pass that failed.
        if (throwInIdle.load()) throw std::runtime_error("idle pass failed");
    }

    bool implementsTrackInfo() const override { return trackInfo; }
    void trackInfoChanged() override {
        ++trackInfoChanges;
        fw::TrackInfo info;
        // Stores name and flags only when the host answers.
        if (getHostTrackInfo(info)) {
            std::lock_guard<std::mutex> lock(mutex_);
            lastTrackInfoName = info.name;
            lastTrackInfoFlags = info.flags;
        }
    }
    void onMainThread() override { ++mainThreadCalls; }

    std::vector<std::string> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<ParamCall> paramCalls() const {
        // Clamped to the log size, because the counter can exceed the number of stored entries.
        const int n = std::min<int>(paramCallCount.load(), static_cast<int>(paramCallLog.size()));
        return {paramCallLog.begin(), paramCallLog.begin() + n};
    }
    // Resets only the counter; old entries are overwritten by later calls.
    void clearParamCalls() { paramCallCount.store(0); }
    void clearBlocks() { blockCount.store(0); }

    std::atomic<int> idleCalls{0};
    std::atomic<bool> throwInIdle{false};
    std::atomic<std::thread::id> idleThread{};
    int idleCallsAtEndOfConstructor = -1;
    std::atomic<int> trackInfoChanges{0};
    std::atomic<int> mainThreadCalls{0};
    bool trackInfo = true;
    std::string lastTrackInfoName;
    uint64_t lastTrackInfoFlags = 0;
    double injectValue = 0.0;  // added to every output sample (NaN tests)
    int latencyOnParam = -1;   // SetLatency(this) when Mode changes (audio-thread latency tests)

    std::array<int, 4096> blockSizes{};
    std::array<const double*, 4096> blockInPtr{};
    std::array<const double*, 4096> blockOutPtr{};
    std::atomic<int> blockCount{0};
    int lastIn = -1, lastOut = -1;
    bool lastRunning = false;
    double lastPos = -1.0;

    std::array<ParamCall, 8192> paramCallLog{};
    std::atomic<int> paramCallCount{0};

private:
    void log(const char* what) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.emplace_back(what);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// The caller takes ownership of the new instance.
inline fw::PluginCore* createTestPlug(const fw::InstanceInfo& info) { return new TestPlug(info); }

inline const fw::PluginDefinition& testDefinition() {
    static const fw::PluginDefinition d = {&testConfig(), &testIdentity(), &createTestPlug};
    return d;
}

// A host bridge that records what the plug-in asks of its host.
class RecordingBridge : public fw::HostBridge {
public:
    // a holds the index, latency or width, v the normalized value, and b the height.
    struct Call {
        char kind;  // 'b', 'p', 'e', 'l' latency, 'r' resize, 'm' main-thread request
        int a;
        double v;
        int b;
    };
    void beginEdit(int idx) override { add({'b', idx, 0, 0}); }
    void performEdit(int idx, double n) override { add({'p', idx, n, 0}); }
    void endEdit(int idx) override { add({'e', idx, 0, 0}); }
    void latencyChanged(int samples) override { add({'l', samples, 0, 0}); }
    bool requestEditorResize(int w, int h) override {
        add({'r', w, 0, h});
        // resizeAnswer lets a test make the host refuse.
        return resizeAnswer;
    }
    bool requestMainThreadCallback() override {
        add({'m', 0, 0, 0});
        return true;
    }
    bool getHostTrackInfo(fw::TrackInfo& info) override {
        if (!hasTrackInfo) return false;
        info.flags = trackInfoFlags;
        // snprintf truncates to the name buffer and always terminates it.
        std::snprintf(info.name, sizeof info.name, "%s", trackInfoName.c_str());
        return true;
    }
    // An empty trackName reports that there is no name.
    bool GetTrackName(std::string& name) override {
        name = trackName;
        return !name.empty();
    }
    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.clear();
    }

    bool resizeAnswer = true;
    bool hasTrackInfo = false;
    uint64_t trackInfoFlags = 0;
    std::string trackInfoName;
    std::string trackName;

private:
    void add(Call c) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(c);
    }
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace fwtest
