/*
 * Tests the format-independent PluginCore through TestPlug instances built by MakePlug and
 * released by destroyPlug through PlugPtr. Construction, the idle timer thread and its shutdown
 * come first. Next comes processAudio with float and double host buffers, block splitting, missing
 * channels, non-finite samples and bypass delayed by the latency. Parameter, gesture, latency and
 * editor services are then observed through a RecordingBridge, followed by the parameter chunk
 * format and track info. Static TestPlug switches such as constructDelayMs are set and reset
 * within a test, so tests depend on each one restoring them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "core/IdleTimer.h"
#include "support/TestPlugin.h"

namespace {

using namespace fwtest;
using fw::ParamSource;
using fw::PluginCore;

// Lets unique_ptr release instances through destroyPlug instead of delete.
struct PlugDeleter {
    void operator()(PluginCore* p) const { fw::destroyPlug(p); }
};
using PlugPtr = std::unique_ptr<PluginCore, PlugDeleter>;

// Builds a TestPlug through MakePlug with an optional bridge and format. The result is null when
// construction fails.
PlugPtr make(fw::HostBridge* bridge = nullptr, fw::Format format = fw::Format::None) {
    fw::InstanceInfo info;
    info.format = format;
    info.bridge = bridge;
    return PlugPtr(fw::MakePlug(testDefinition(), info));
}

// MakePlug returns a PluginCore, and with the test definition that object is a TestPlug.
TestPlug& asTestPlug(const PlugPtr& p) { return static_cast<TestPlug&>(*p); }

// Host buffers: stereo, filled with a ramp so every sample is distinct.
template <class S>
struct HostBuffers {
    std::vector<std::vector<S>> in, out;
    std::vector<S*> inPtrs, outPtrs;
    // Input channel c, frame i holds (c+1)*0.001*(i+1), so channel 1 frame 0 is 0.002. Outputs
    // start at -99, so any frame the core never writes keeps that value.
    HostBuffers(int frames, int nIn = 2, int nOut = 2) {
        in.assign(static_cast<size_t>(nIn), std::vector<S>(static_cast<size_t>(frames)));
        out.assign(static_cast<size_t>(nOut), std::vector<S>(static_cast<size_t>(frames), S(-99)));
        for (int c = 0; c < nIn; ++c)
            for (int i = 0; i < frames; ++i)
                in[static_cast<size_t>(c)][static_cast<size_t>(i)] = S((c + 1) * 0.001 * (i + 1));
        for (auto& c : in) inPtrs.push_back(c.data());
        for (auto& c : out) outPtrs.push_back(c.data());
    }
    // Wraps the pointer arrays in the core's HostAudio view, which points into this object's
    // vectors and must not outlive them.
    PluginCore::HostAudio<S> audio() {
        PluginCore::HostAudio<S> a;
        a.inputs = inPtrs.data();
        a.nInputs = static_cast<int>(inPtrs.size());
        a.outputs = outPtrs.data();
        a.nOutputs = static_cast<int>(outPtrs.size());
        return a;
    }
};

// ---- Construction ---------------------------------------------------------------------------

TEST(MakePlug, IdleTimerStartsOnlyAfterTheConstructorAndRunsOffTheCallingThread) {
    // constructDelayMs is static and is reset after the build, so later tests construct at full
    // speed.
    TestPlug::constructDelayMs = 60;  // three timer periods inside the constructor
    auto plug = make();
    TestPlug::constructDelayMs = 0;
    ASSERT_TRUE(plug);
    // idleCallsAtEndOfConstructor is read as the constructor finishes. Zero shows that the timer
    // did not run during construction.
    EXPECT_EQ(asTestPlug(plug).idleCallsAtEndOfConstructor, 0) << "no OnIdle before the derived object is complete";
    // Waits up to 5 s for three idle calls, then checks that they ran on a thread other than the
    // test's.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (asTestPlug(plug).idleCalls.load() < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(asTestPlug(plug).idleCalls.load(), 3);
    EXPECT_NE(asTestPlug(plug).idleThread.load(), std::this_thread::get_id());
}

TEST(MakePlug, StoppedTimerCallsNoMore) {
    auto plug = make();
    while (asTestPlug(plug).idleCalls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    plug->stopIdleTimer();
    const int calls = asTestPlug(plug).idleCalls.load();
    // After the stop, the call count must not move over 80 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    EXPECT_EQ(asTestPlug(plug).idleCalls.load(), calls);
}

TEST(MakePlug, AnIdlePassThatThrowsIsDroppedAndTheNextOneStillComes) {
    auto plug = make();
    asTestPlug(plug).throwInIdle = true;  // an escaping exception would end the whole process
    // Counting from the present value, three more calls must arrive even though each one throws.
    const int start = asTestPlug(plug).idleCalls.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (asTestPlug(plug).idleCalls.load() < start + 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(asTestPlug(plug).idleCalls.load(), start + 3);
}

TEST(IdleTimer, StoppedFromItsOwnHandlerCallsNoMoreAndMayBeDestroyedAtOnce) {
    std::atomic<int> calls{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> released{false};
    auto timer = std::make_unique<fw::IdleTimer>();
    fw::IdleTimer* raw = timer.get();
    // The handler stops its own timer and then blocks until the owner has destroyed the timer
    // object. Destruction therefore happens while a tick is still on the stack.
    ASSERT_TRUE(timer->start(
        [&] {
            ++calls;
            raw->stop();
            stopped = true;
            // The owner destroys the timer while this tick is still returning.
            while (!released.load()) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        },
        2));
    while (!stopped.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(timer->running());
    timer.reset();
    released = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    // Even 40 ms later only one call has happened, so the stop made from inside the handler held.
    EXPECT_EQ(calls.load(), 1);
}

TEST(MakePlug, DestroyStopsTheTimerBeforeDeleting) {
    const int before = TestPlug::liveInstances.load();
    // Twenty instances are each destroyed after 0, 1 or 2 ms, so teardown meets the timer at
    // different points. The live count must return to where it began.
    for (int i = 0; i < 20; ++i) {
        auto plug = make();
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
    }  // a timer still running into the deleted object would crash or be caught by sanitizers
    EXPECT_EQ(TestPlug::liveInstances.load(), before);
}

TEST(MakePlug, ConstructionIsSerialisedAcrossThreads) {
    TestPlug::maxConstructing = 0;
    TestPlug::constructDelayMs = 15;
    std::vector<std::thread> threads;
    std::vector<PlugPtr> plugs(4);
    // Four threads construct at once, each constructor taking 15 ms. maxConstructing records the
    // most constructors running together, which must stay at 1.
    for (size_t i = 0; i < plugs.size(); ++i) threads.emplace_back([&, i] { plugs[i] = make(); });
    for (auto& t : threads) t.join();
    TestPlug::constructDelayMs = 0;
    for (auto& p : plugs) EXPECT_TRUE(p);
    EXPECT_EQ(TestPlug::maxConstructing.load(), 1);
}

TEST(MakePlug, AThrowingConstructorGivesNoInstance) {
    // A throwing constructor yields null from MakePlug, and so does an empty definition.
    TestPlug::throwInConstructor = true;
    auto plug = make();
    TestPlug::throwInConstructor = false;
    EXPECT_FALSE(plug);
    fw::PluginDefinition none;
    EXPECT_EQ(fw::MakePlug(none, {}), nullptr);
}

// ---- Audio ----------------------------------------------------------------------------------

TEST(CoreAudio, FloatBuffersAreConvertedProcessedAndConvertedBack) {
    auto plug = make();
    // Gain 2.0 doubles every sample on its way through the float-to-internal conversion and back.
    plug->getParam(kGain)->set(2.0);
    plug->prepareAudio(64);
    HostBuffers<float> b(48);
    plug->processAudio(b.audio(), 0, 48);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 48; ++i) EXPECT_FLOAT_EQ(b.out[c][i], 2.0f * b.in[c][i]);
    EXPECT_EQ(asTestPlug(plug).lastIn, 2);
    EXPECT_EQ(asTestPlug(plug).lastOut, 2);
}

TEST(CoreAudio, LongBlocksAreSplitAtThePreparedSize) {
    auto plug = make();
    plug->prepareAudio(64);
    HostBuffers<float> b(200);
    // 200 frames with 64 prepared are split into 64, 64, 64 and 8. At the default gain of 1,
    // output equals input.
    plug->processAudio(b.audio(), 0, 200);
    auto& t = asTestPlug(plug);
    ASSERT_EQ(t.blockCount.load(), 4);
    EXPECT_EQ(t.blockSizes[0], 64);
    EXPECT_EQ(t.blockSizes[1], 64);
    EXPECT_EQ(t.blockSizes[2], 64);
    EXPECT_EQ(t.blockSizes[3], 8);
    for (int i = 0; i < 200; ++i) EXPECT_FLOAT_EQ(b.out[1][i], b.in[1][i]) << i;
}

TEST(CoreAudio, HugeHostBlockSizesAreCappedAndTheirBlocksProcessedInPieces) {
    // Announced sizes above kMaxPreparedFrames, up to INT_MAX, are capped to it in both
    // getBlockSize and preparedFrames. Smaller sizes are kept as given.
    const struct {
        int announced;
        int prepared;
    } cases[] = {
        {1, 1},
        {PluginCore::kMaxPreparedFrames, PluginCore::kMaxPreparedFrames},
        {1 << 24, PluginCore::kMaxPreparedFrames},
        {std::numeric_limits<int>::max(), PluginCore::kMaxPreparedFrames},
    };
    for (const auto& c : cases) {
        auto plug = make();
        plug->setBlockSize(c.announced);
        plug->prepareAudio(c.announced);
        EXPECT_EQ(plug->getBlockSize(), c.prepared) << c.announced;
        EXPECT_EQ(plug->preparedFrames(), c.prepared) << c.announced;
    }
    auto plug = make();
    plug->prepareAudio(1 << 24);
    // 2*kMaxPreparedFrames + 5 frames make two full pieces and a 5-frame remainder. Every 997th
    // frame is compared.
    const int frames = 2 * PluginCore::kMaxPreparedFrames + 5;
    HostBuffers<float> b(frames);
    plug->processAudio(b.audio(), 0, frames);
    auto& t = asTestPlug(plug);
    ASSERT_EQ(t.blockCount.load(), 3);
    EXPECT_EQ(t.blockSizes[2], 5);
    for (int i = 0; i < frames; i += 997) EXPECT_FLOAT_EQ(b.out[0][i], b.in[0][i]) << i;
}

TEST(CoreAudio, DoubleBuffersPassStraightThrough) {
    auto plug = make();
    plug->prepareAudio(128);
    HostBuffers<double> b(100);
    // Frames 10 to 59 are handed to the plug-in as offset pointers into the double buffers without
    // copying. Frames outside that range keep their -99 value.
    plug->processAudio(b.audio(), 10, 50);
    auto& t = asTestPlug(plug);
    ASSERT_EQ(t.blockCount.load(), 1);
    EXPECT_EQ(t.blockInPtr[0], b.in[0].data() + 10) << "no copy into scratch buffers";
    EXPECT_EQ(t.blockOutPtr[0], b.out[0].data() + 10);
    EXPECT_EQ(b.out[0][9], -99.0) << "frames before the offset untouched";
    EXPECT_EQ(b.out[0][60], -99.0) << "frames after the range untouched";
    EXPECT_DOUBLE_EQ(b.out[0][10], b.in[0][10]);
}

TEST(CoreAudio, MissingChannelsReadSilenceAndAreNeverWritten) {
    auto plug = make();
    plug->prepareAudio(64);
    HostBuffers<float> b(32, 1, 2);
    b.outPtrs[1] = nullptr;  // a host that leaves one output out
    plug->processAudio(b.audio(), 0, 32);
    // Only one input is seen. The missing output keeps its -99 value, and with no buffers at all
    // the plug-in sees zero channels each way.
    EXPECT_EQ(asTestPlug(plug).lastIn, 1);
    for (int i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(b.out[0][i], b.in[0][i]);
    EXPECT_FLOAT_EQ(b.out[1][0], -99.0f);

    PluginCore::HostAudio<float> none;  // no buffers at all
    plug->processAudio(none, 0, 32);
    EXPECT_EQ(asTestPlug(plug).lastIn, 0);
    EXPECT_EQ(asTestPlug(plug).lastOut, 0);
}

TEST(CoreAudio, NonFiniteSamplesNeverReachTheHost) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        float input;
        double inject;
    };
    // Two cases poison input sample 3. The other two make the plug-in inject NaN, or 1e300, which
    // is beyond float range. Every float output must stay finite.
    for (const Case& c : {Case{"NaN input", std::numeric_limits<float>::quiet_NaN(), 0.0},
                          Case{"inf input", std::numeric_limits<float>::infinity(), 0.0},
                          Case{"plug-in makes NaN", 0.5f, kNaN}, Case{"plug-in exceeds float range", 0.5f, 1e300}}) {
        auto plug = make();
        plug->prepareAudio(16);
        asTestPlug(plug).injectValue = c.inject;
        HostBuffers<float> b(16);
        b.in[0][3] = c.input;
        plug->processAudio(b.audio(), 0, 16);
        for (int ch = 0; ch < 2; ++ch)
            for (float v : b.out[static_cast<size_t>(ch)]) EXPECT_TRUE(std::isfinite(v)) << c.what;
    }
    auto plug = make();
    asTestPlug(plug).injectValue = kNaN;
    HostBuffers<double> d(16);
    plug->processAudio(d.audio(), 0, 16);
    // No prepareAudio is called here. On the double path, an injected NaN comes out as 0.0.
    for (double v : d.out[0]) EXPECT_EQ(v, 0.0) << "64-bit path too";
}

TEST(CoreAudio, HostBypassPassesTheInputDelayedByTheLatency) {
    auto plug = make();
    plug->getParam(kGain)->set(0.0);  // processing would silence: bypass must not
    // With latency 5 the first five outputs come from the empty delay and are zero, and out[i]
    // equals in[i-5] after that. Gain 0 proves the output is not the processed signal.
    plug->SetLatency(5);
    plug->prepareAudio(64);
    plug->setBypassed(true);
    HostBuffers<float> b(40);
    plug->processAudio(b.audio(), 0, 40);
    EXPECT_EQ(asTestPlug(plug).blockCount.load(), 0) << "bypassed blocks do not reach ProcessBlock";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(b.out[0][i], 0.0f);
    for (int i = 5; i < 40; ++i) EXPECT_FLOAT_EQ(b.out[0][i], b.in[0][i - 5]) << i;
}

TEST(CoreAudio, BypassContinuesSeamlesslyFromProcessing) {
    auto plug = make();
    plug->SetLatency(3);
    plug->prepareAudio(64);
    HostBuffers<float> first(10);
    plug->processAudio(first.audio(), 0, 10);  // processed, feeds the bypass delay
    plug->setBypassed(true);
    HostBuffers<float> second(10);
    for (auto& ch : second.in)
        for (float& v : ch) v += 1.0f;
    plug->processAudio(second.audio(), 0, 10);
    // With latency 3, the last three inputs of the first 10-frame block (indices 7 to 9) open the
    // bypassed block. The new input follows from frame 3, so second.out[3] is second.in[0].
    EXPECT_FLOAT_EQ(second.out[0][0], first.in[0][7]) << "the delayed tail of the previous block";
    EXPECT_FLOAT_EQ(second.out[0][3], second.in[0][0]);
}

TEST(CoreAudio, MonoInputBypassedInPlaceFeedsBothOutputsTheSameDelayedSignal) {
    for (bool processFirst : {false, true}) {
        auto plug = make();
        plug->SetLatency(4);
        plug->prepareAudio(64);
        // ch0 is both input and output, so reference keeps the input values the bypass overwrites.
        std::vector<float> ch0(32), ch1(32, -99.0f), reference(32);
        for (int i = 0; i < 32; ++i) ch0[i] = reference[i] = 0.01f * static_cast<float>(i + 1);
        float* outs[] = {ch0.data(), ch1.data()};
        const float* ins[] = {ch0.data()};  // the host processes in place: input 0 is output 0
        PluginCore::HostAudio<float> audio{ins, 1, outs, 2};
        if (processFirst) {  // a processed block first fills the bypass delay
            std::vector<float> warm(16, 0.5f), warmOut0(16), warmOut1(16);
            const float* wi[] = {warm.data()};
            float* wo[] = {warmOut0.data(), warmOut1.data()};
            plug->processAudio(PluginCore::HostAudio<float>{wi, 1, wo, 2}, 0, 16);
        }
        plug->setBypassed(true);
        plug->processAudio(audio, 0, 32);
        for (int i = 0; i < 32; ++i) {
            // Latency 4: the first four outputs come from the delay, as zeros when fresh or as 0.5
            // from the warm block at unity gain. Later frames are the input from four frames
            // earlier, on both outputs.
            const float want = i < 4 ? (processFirst ? 0.5f : 0.0f) : reference[i - 4];
            EXPECT_FLOAT_EQ(ch0[i], want) << "processFirst " << processFirst << " sample " << i;
            EXPECT_FLOAT_EQ(ch1[i], want) << "processFirst " << processFirst << " sample " << i;
        }
    }
}

TEST(CoreAudio, TransportPositionAdvancesAcrossSplitPieces) {
    auto plug = make();
    plug->prepareAudio(32);
    // The position is given in samples. With 32 prepared, the 64 frames run in two pieces, and the
    // second piece starts at 1000 + 32 = 1032.
    plug->setTransport(true, 1000.0, 120.0);
    HostBuffers<float> b(64);
    plug->processAudio(b.audio(), 0, 64);
    EXPECT_TRUE(asTestPlug(plug).lastRunning);
    EXPECT_DOUBLE_EQ(asTestPlug(plug).lastPos, 1032.0) << "the second piece starts 32 samples later";
}

// ---- Parameters, presets, services ------------------------------------------------------------

TEST(CoreParams, SendParameterValueFromUiSetsInformsAndNotifiesInOrder) {
    RecordingBridge bridge;
    auto plug = make(&bridge);
    asTestPlug(plug).clearParamCalls();
    // 0.5 is normalised, and on Mode's 0..2 range it becomes plain 1.0. The bridge gets one 'p'
    // call with the normalised value. The plug-in gets a UI-source change with offset -1, then the
    // UI hook, recorded as index + 1000.
    plug->SendParameterValueFromUI(kMode, 0.5);
    EXPECT_DOUBLE_EQ(plug->getParam(kMode)->value(), 1.0);
    const auto calls = bridge.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, 'p');
    EXPECT_DOUBLE_EQ(calls[0].v, 0.5);
    const auto pc = asTestPlug(plug).paramCalls();
    ASSERT_EQ(pc.size(), 2u);
    EXPECT_EQ(pc[0].idx, kMode);
    EXPECT_EQ(pc[0].source, ParamSource::UI);
    EXPECT_EQ(pc[0].offset, -1);
    EXPECT_EQ(pc[1].idx, kMode + 1000) << "OnParamChangeUI comes last";
    plug->SendParameterValueFromUI(99, 0.5);  // unknown index: nothing happens
    plug->SendParameterValueFromUI(kMode, std::nan(""));
    // Neither the unknown index nor the NaN reaches the bridge.
    EXPECT_EQ(bridge.calls().size(), 1u);
}

TEST(CoreParams, GestureServicesReachTheBridgeAndIgnoreBadInput) {
    RecordingBridge bridge;
    auto plug = make(&bridge);
    plug->BeginInformHostOfParamChange(kGain);
    plug->InformHostOfParamChange(kGain, 1.5);  // clamped into 0..1
    plug->EndInformHostOfParamChange(kGain);
    // Out-of-range indices and NaN are dropped. What remains is begin, one value clamped to 1.0,
    // and end.
    plug->BeginInformHostOfParamChange(-1);
    plug->InformHostOfParamChange(kGain, std::nan(""));
    plug->EndInformHostOfParamChange(kNumTestParams);
    const auto calls = bridge.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].kind, 'b');
    EXPECT_EQ(calls[1].kind, 'p');
    EXPECT_DOUBLE_EQ(calls[1].v, 1.0);
    EXPECT_EQ(calls[2].kind, 'e');
    // Without a bridge these calls do nothing, and the callback request reports false.
    auto bare = make();  // no bridge: services are harmless
    bare->BeginInformHostOfParamChange(kGain);
    bare->SetLatency(10);
    EXPECT_FALSE(bare->requestMainThreadCallback());
}

TEST(CoreParams, LatencyIsToldOnlyWhenItChanges) {
    RecordingBridge bridge;
    auto plug = make(&bridge);
    plug->SetLatency(61);
    plug->SetLatency(61);
    // A repeated 61 sends nothing. -5 is stored and sent as 0.
    plug->SetLatency(-5);
    const auto calls = bridge.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].a, 61);
    EXPECT_EQ(calls[1].a, 0) << "negative latency reads as 0";
    EXPECT_EQ(plug->getLatency(), 0);
}

// A host value is announced only when it changes the parameter: the host's echo of our own
// gesture and automation repeating a value are no changes. Values that round or clamp onto
// the present one count as the same; NaN and unknown parameters are refused.
TEST(CoreParams, HostValuesAreAnnouncedOnlyWhenTheyChangeTheParameter) {
    auto plug = make();
    struct Case {
        const char* what;
        int idx;
        double plain;
        bool accepted;
        bool announced;
        double after;
    };
    const Case cases[] = {
        {"a new gain", kGain, 1.5, true, true, 1.5},
        {"the same gain again", kGain, 1.5, true, false, 1.5},
        {"a mode that rounds to the present one", kMode, 0.2, true, false, 0.0},
        {"a new mode", kMode, 1.6, true, true, 2.0},
        {"a gain clamped onto the present maximum", kGain, 2.0, true, true, 2.0},
        {"above the maximum: clamped to it again", kGain, 5.0, true, false, 2.0},
        {"NaN", kGain, std::nan(""), false, false, 2.0},
        {"an unknown parameter", 99, 1.0, false, false, 2.0},
    };
    // The cases run on one instance in order, so each starts from the previous case's value; gain
    // begins at its default 1.0 and mode at 0.
    for (const Case& c : cases) {
        asTestPlug(plug).clearParamCalls();
        // 7 is the sample offset, and it is passed through to the notification.
        EXPECT_EQ(plug->setParameterFromHost(c.idx, c.plain, 7), c.accepted) << c.what;
        const auto pc = asTestPlug(plug).paramCalls();
        ASSERT_EQ(pc.size(), c.announced ? 1u : 0u) << c.what;
        if (c.announced) {
            EXPECT_EQ(pc[0].idx, c.idx) << c.what;
            EXPECT_EQ(pc[0].source, ParamSource::Host) << c.what;
            EXPECT_EQ(pc[0].offset, 7) << c.what;
        }
        // The unknown-index case checks gain, which stays at 2.0.
        const int shown = c.idx == kMode ? kMode : kGain;
        EXPECT_DOUBLE_EQ(plug->getParam(shown)->value(), c.after) << c.what;
    }
}

TEST(CoreParams, EditorResizeAsksTheHostOnlyForANewSize) {
    RecordingBridge bridge;
    auto plug = make(&bridge);
    EXPECT_EQ(plug->getEditorWidth(), 400);
    // The starting size is 400 by 300. The host is asked only for a size that differs and only
    // when asking is requested; with false the size is stored and the call returns false.
    EXPECT_FALSE(plug->EditorResizeFromUI(400, 300, true)) << "same size: no request";
    EXPECT_TRUE(plug->EditorResizeFromUI(800, 600, true));
    EXPECT_FALSE(plug->EditorResizeFromUI(900, 700, false)) << "recorded without asking";
    const auto calls = bridge.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].a, 800);
    EXPECT_EQ(calls[0].b, 600);
    EXPECT_EQ(plug->getEditorWidth(), 900);
    EXPECT_EQ(plug->getEditorHeight(), 700);
}

TEST(CoreState, ParamsChunkRoundTripsAndToleratesShortAndBadData) {
    auto plug = make();
    plug->getParam(kGain)->set(0.37);
    plug->getParam(kMode)->set(2);
    fw::ByteChunk chunk;
    ASSERT_TRUE(plug->SerializeParams(chunk));
    // The chunk holds eight bytes per parameter.
    EXPECT_EQ(chunk.size(), 8 * kNumTestParams);

    auto other = make();
    // The return value is the position after the last value read, here the chunk size.
    EXPECT_EQ(other->UnserializeParams(chunk, 0), chunk.size());
    EXPECT_EQ(other->getParam(kGain)->value(), 0.37);
    EXPECT_EQ(other->getParam(kMode)->value(), 2.0);

    struct Case {
        const char* what;
        std::vector<double> values;
        int expectPos;
        double gain, mode;
    };
    const double nan = std::nan("");
    // Trace: two values fill gain and mode and end at byte 16. 7.0 clamps gain to 2.0 and 1.6
    // rounds mode to 2. NaN leaves the defaults 1.0 and 0. An empty chunk reads nothing and
    // returns -1.
    for (const Case& c : {Case{"two values only", {1.5, 1.0}, 16, 1.5, 1.0},
                          Case{"stepped value rounded, continuous clamped", {7.0, 1.6}, 16, 2.0, 2.0},
                          Case{"NaN keeps the old value", {nan, nan}, 16, 1.0, 0.0}, Case{"empty", {}, -1, 1.0, 0.0}}) {
        auto fresh = make();
        fw::ByteChunk c2;
        for (double d : c.values) c2.put(&d);
        EXPECT_EQ(fresh->UnserializeParams(c2, 0), c.expectPos) << c.what;
        EXPECT_EQ(fresh->getParam(kGain)->value(), c.gain) << c.what;
        EXPECT_EQ(fresh->getParam(kMode)->value(), c.mode) << c.what;
    }
    // A negative start position returns -1 without reading.
    EXPECT_EQ(other->UnserializeParams(chunk, -4), -1);
    fw::ByteChunk partial;
    const double d = 0.5;
    partial.put(&d);
    partial.putBytes("abc", 3);  // a half value at the end is not read
    // Only the whole 8-byte value is read and the trailing 3 bytes are left, so the position is 8.
    EXPECT_EQ(other->UnserializeParams(partial, 0), 8);
}

TEST(CoreState, DefaultUnserializeStateNotifiesEveryParameterAsPresetRecall) {
    auto plug = make();
    fw::ByteChunk chunk;
    plug->SerializeParams(chunk);
    asTestPlug(plug).clearParamCalls();
    EXPECT_EQ(plug->UnserializeState(chunk, 0), chunk.size());
    const auto pc = asTestPlug(plug).paramCalls();
    // Each parameter gives two calls: the change with Preset as its source, then the UI hook
    // recorded at 1000 + index.
    ASSERT_EQ(pc.size(), 2u * kNumTestParams);
    for (int i = 0; i < kNumTestParams; ++i) {
        EXPECT_EQ(pc[2 * i].idx, i);
        EXPECT_EQ(pc[2 * i].source, ParamSource::Preset);
        EXPECT_EQ(pc[2 * i + 1].idx, 1000 + i);
    }
}

TEST(CoreHostInfo, TrackNameAndTrackInfoComeFromTheBridge) {
    RecordingBridge bridge;
    bridge.trackName = "Bass";
    bridge.hasTrackInfo = true;
    bridge.trackInfoFlags = 1;
    bridge.trackInfoName = "Keys";
    auto plug = make(&bridge);
    std::string name = "stale";
    // The bridge's track name replaces "stale". Without a bridge the name is cleared to empty and
    // both lookups fail.
    EXPECT_TRUE(plug->GetTrackName(name));
    EXPECT_EQ(name, "Bass");
    fw::TrackInfo info;
    EXPECT_TRUE(plug->getHostTrackInfo(info));
    EXPECT_STREQ(info.name, "Keys");
    auto bare = make();
    EXPECT_FALSE(bare->GetTrackName(name));
    EXPECT_EQ(name, "");
    EXPECT_FALSE(bare->getHostTrackInfo(info));
}

}  // namespace
