/*
 * Exercises the CLAP adapter end to end through its C interface: first the entry and factory, then
 * plug-in instances driven by a FakeClapHost, with a TestPlug behind each one. The ClapTest
 * fixture initialises the entry before each test and destroys every instance it created before
 * deinitialising. Instances must therefore come from create() and leave early only through
 * destroy(). Tests reach the framework side by casting plugin_data to ClapPlugin and its core() to
 * TestPlug, then compare that object's recorded calls, block sizes and counters with what the host
 * side sent. Coverage runs from descriptor and extension lookup through ports, parameters, event
 * processing, gesture queues, latency, state streams and track info.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "clap/ClapEntry.h"
#include "clap/ClapPlugin.h"
#include "support/FakeClapHost.h"
#include "support/TestPlugin.h"

namespace {

using namespace fwtest;

// Fetches the plug-in factory through the entry. It is null unless the entry is initialised, so it
// is usable only inside ClapTest or after an explicit entryInit.
const clap_plugin_factory_t* factory() {
    return static_cast<const clap_plugin_factory_t*>(fw::clap::entryGetFactory(CLAP_PLUGIN_FACTORY_ID));
}

// The entry is initialised for the test plug-in around every test.
class ClapTest : public ::testing::Test {
protected:
    // Each test starts from a fresh entry initialisation for the test definition. If that fails,
    // the test stops before any instance exists.
    void SetUp() override { ASSERT_TRUE(fw::clap::entryInit(testDefinition(), "/tmp/test.clap")); }
    void TearDown() override {
        // Instances still listed are destroyed before entryDeinit, so no plug-in outlives the
        // entry that created it.
        for (const clap_plugin_t* p : plugins_) p->destroy(p);
        fw::clap::entryDeinit();
    }

    // Creates an instance with the test plug-in's id for the given host and registers it for
    // teardown; a null result is returned without being registered. With init false the instance
    // stays uninitialised, which the before-init test depends on.
    const clap_plugin_t* create(FakeClapHost& host, bool init = true) {
        const clap_plugin_t* p = factory()->create_plugin(factory(), host.host(), "org.test.plug");
        if (p) {
            plugins_.push_back(p);
            if (init) {
                EXPECT_TRUE(p->init(p));
            }
        }
        return p;
    }
    void destroy(const clap_plugin_t* p) {
        // The instance leaves the list before it is destroyed, so TearDown does not destroy it a
        // second time.
        plugins_.erase(std::remove(plugins_.begin(), plugins_.end(), p), plugins_.end());
        p->destroy(p);
    }
    static TestPlug& testPlugOf(const clap_plugin_t* p) {
        // plugin_data carries the adapter's ClapPlugin, and its core() is the framework object.
        // For instances made from the test definition that object is a TestPlug, which is what
        // this downcast relies on.
        return static_cast<TestPlug&>(*static_cast<fw::clap::ClapPlugin*>(p->plugin_data)->core());
    }
    template <class Ext>
    static const Ext* extensionOf(const clap_plugin_t* p, const char* id) {
        // Returns null when the instance does not offer the extension. Callers dereference the
        // result directly, so use this only for ids the plug-in offers.
        return static_cast<const Ext*>(p->get_extension(p, id));
    }

    std::vector<const clap_plugin_t*> plugins_;
};

// ---- Entry and factory ----------------------------------------------------------------------

TEST(ClapEntry, FactoryOnlyBetweenInitAndDeinit) {
    // Init is counted: two inits need two deinits before the factory disappears. The path stays
    // the one given first, and unknown or null factory ids get null.
    EXPECT_EQ(fw::clap::entryGetFactory(CLAP_PLUGIN_FACTORY_ID), nullptr) << "before init";
    ASSERT_TRUE(fw::clap::entryInit(testDefinition(), "/path/a.clap"));
    ASSERT_TRUE(fw::clap::entryInit(testDefinition(), "/path/b.clap")) << "init may be called again";
    EXPECT_STREQ(fw::clap::entryPluginPath(), "/path/a.clap");
    EXPECT_NE(fw::clap::entryGetFactory(CLAP_PLUGIN_FACTORY_ID), nullptr);
    EXPECT_EQ(fw::clap::entryGetFactory("clap.preset-discovery-factory/2"), nullptr);
    EXPECT_EQ(fw::clap::entryGetFactory(nullptr), nullptr);
    fw::clap::entryDeinit();
    // After one of two deinits the factory remains. After the second, the descriptor is null and
    // the path is empty.
    EXPECT_NE(fw::clap::entryGetFactory(CLAP_PLUGIN_FACTORY_ID), nullptr) << "one init still open";
    fw::clap::entryDeinit();
    EXPECT_EQ(fw::clap::entryGetFactory(CLAP_PLUGIN_FACTORY_ID), nullptr);
    EXPECT_EQ(fw::clap::entryDescriptor(), nullptr);
    EXPECT_STREQ(fw::clap::entryPluginPath(), "");
    fw::clap::entryDeinit();  // unbalanced deinit is harmless
    fw::PluginDefinition empty;
    // A default-constructed definition is refused by init.
    EXPECT_FALSE(fw::clap::entryInit(empty, "/x"));
}

TEST_F(ClapTest, FactoryDescribesOnePlugin) {
    const clap_plugin_factory_t* f = factory();
    ASSERT_NE(f, nullptr);
    // Exactly one descriptor exists, at index 0. The features array ends with a null entry.
    EXPECT_EQ(f->get_plugin_count(f), 1u);
    const clap_plugin_descriptor_t* d = f->get_plugin_descriptor(f, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->clap_version.major, 1u);
    EXPECT_EQ(d->clap_version.minor, 2u);
    EXPECT_EQ(d->clap_version.revision, 10u);
    EXPECT_STREQ(d->id, "org.test.plug");
    EXPECT_STREQ(d->name, "TestPlug");
    EXPECT_STREQ(d->vendor, "Tester");
    EXPECT_STREQ(d->version, "2.1.3");
    EXPECT_STREQ(d->description, "A test plug-in");
    EXPECT_STREQ(d->url, "");
    ASSERT_NE(d->features, nullptr);
    EXPECT_STREQ(d->features[0], "audio-effect");
    EXPECT_STREQ(d->features[1], "utility");
    EXPECT_EQ(d->features[2], nullptr);
    // Index 1 and the largest uint32 index both fall outside the single entry and return null.
    EXPECT_EQ(f->get_plugin_descriptor(f, 1), nullptr);
    EXPECT_EQ(f->get_plugin_descriptor(f, 0xFFFFFFFF), nullptr);
}

TEST_F(ClapTest, CreateAnswersOnlyOurIdAndAHost) {
    const clap_plugin_factory_t* f = factory();
    FakeClapHost host;
    // Ids must match exactly: a longer, shorter, empty or foreign id all fail.
    for (const char* id : {"org.test.plugX", "org.test", "", "com.other.plug"})
        EXPECT_EQ(f->create_plugin(f, host.host(), id), nullptr) << id;
    EXPECT_EQ(f->create_plugin(f, host.host(), nullptr), nullptr);
    // A null host is refused, and so is a host announcing version 0.9.0. The record is set back to
    // the current version before the real create.
    EXPECT_EQ(f->create_plugin(f, nullptr, "org.test.plug"), nullptr);
    host.record.clap_version = {0, 9, 0};
    EXPECT_EQ(f->create_plugin(f, host.host(), "org.test.plug"), nullptr) << "incompatible host version";
    host.record.clap_version = CLAP_VERSION;
    // liveInstances counts existing TestPlugs, so a successful create raises it by one and destroy
    // brings it back.
    const int live = TestPlug::liveInstances.load();
    const clap_plugin_t* p = create(host);
    ASSERT_NE(p, nullptr);
    // The instance's descriptor pointer is the very one the factory hands out at index 0.
    EXPECT_EQ(p->desc, f->get_plugin_descriptor(f, 0));
    EXPECT_EQ(TestPlug::liveInstances.load(), live + 1);
    destroy(p);
    EXPECT_EQ(TestPlug::liveInstances.load(), live);
}

TEST_F(ClapTest, OffersItsExtensionsAndNoGui) {
    FakeClapHost host;
    const clap_plugin_t* p = create(host);
    // Track info is offered under both the current id and the draft id. The second loop covers ids
    // that must not match, including near-misses.
    for (const char* id : {"clap.audio-ports", "clap.audio-ports-config", "clap.latency", "clap.tail", "clap.render",
                           "clap.state", "clap.params", "clap.track-info/1", "clap.track-info.draft/1"})
        EXPECT_NE(p->get_extension(p, id), nullptr) << id;
    for (const char* id :
         {"clap.gui", "clap.note-ports", "clap.preset-load", "clap.timer-support", "", "clap.params.x"})
        EXPECT_EQ(p->get_extension(p, id), nullptr) << id;
    EXPECT_EQ(p->get_extension(p, nullptr), nullptr);
    // With the plug-in's trackInfo flag cleared the extension is no longer returned, so the answer
    // is decided at each lookup.
    testPlugOf(p).trackInfo = false;
    EXPECT_EQ(p->get_extension(p, "clap.track-info/1"), nullptr) << "only when the plug-in wants track info";
}

// ---- Ports, params --------------------------------------------------------------------------

TEST_F(ClapTest, AudioPortsFollowTheSelectedConfiguration) {
    FakeClapHost host;
    const clap_plugin_t* p = create(host);
    const auto* ports = extensionOf<clap_plugin_audio_ports_t>(p, CLAP_EXT_AUDIO_PORTS);
    const auto* configs = extensionOf<fw::clap::clap_plugin_audio_ports_config_t>(p, "clap.audio-ports-config");
    // The default configuration is one stereo main input and one stereo main output. Port index 1
    // and a null info pointer both fail.
    EXPECT_EQ(ports->count(p, true), 1u);
    EXPECT_EQ(ports->count(p, false), 1u);
    clap_audio_port_info_t info{};
    ASSERT_TRUE(ports->get(p, 0, true, &info));
    EXPECT_EQ(info.channel_count, 2u);
    EXPECT_STREQ(info.port_type, "stereo");
    EXPECT_TRUE(info.flags & CLAP_AUDIO_PORT_IS_MAIN);
    EXPECT_FALSE(ports->get(p, 1, true, &info));
    EXPECT_FALSE(ports->get(p, 0, true, nullptr));

    ASSERT_EQ(configs->count(p), 3u);
    struct Expect {
        uint32_t in, out;
    };
    // The three configurations in order are stereo to stereo, mono to stereo and mono to mono. The
    // input port type string follows the input channel count.
    const Expect ex[] = {{2, 2}, {1, 2}, {1, 1}};
    for (uint32_t i = 0; i < 3; ++i) {
        fw::clap::clap_audio_ports_config_t c{};
        ASSERT_TRUE(configs->get(p, i, &c));
        EXPECT_EQ(c.main_input_channel_count, ex[i].in);
        EXPECT_EQ(c.main_output_channel_count, ex[i].out);
        EXPECT_TRUE(c.has_main_input && c.has_main_output);
        EXPECT_STREQ(c.main_input_port_type, ex[i].in == 1 ? "mono" : "stereo");
    }
    fw::clap::clap_audio_ports_config_t c{};
    EXPECT_FALSE(configs->get(p, 3, &c));
    // Selecting configuration 2 (mono to mono) makes the output port report one mono channel.
    // Index 77 is out of range and refused.
    ASSERT_TRUE(configs->select(p, 2));
    ports->get(p, 0, false, &info);
    EXPECT_EQ(info.channel_count, 1u);
    EXPECT_STREQ(info.port_type, "mono");
    EXPECT_FALSE(configs->select(p, 77));
    ASSERT_TRUE(p->activate(p, 48000, 1, 256));
    // Configuration changes are refused while the instance is active. Deactivating restores the
    // inactive state before teardown.
    EXPECT_FALSE(configs->select(p, 0)) << "not while active";
    p->deactivate(p);
}

TEST_F(ClapTest, ParamsDescribeValuesAndTexts) {
    FakeClapHost host;
    const clap_plugin_t* p = create(host);
    const auto* params = extensionOf<clap_plugin_params_t>(p, CLAP_EXT_PARAMS);
    // Ids equal indices. Mode, Switch and Locked are stepped, and Locked is the only one without
    // the automatable flag.
    ASSERT_EQ(params->count(p), static_cast<uint32_t>(kNumTestParams));
    struct Case {
        uint32_t index;
        const char* name;
        uint32_t flags;
        double min, max, def;
    };
    const Case cases[] = {
        {0, "Gain", CLAP_PARAM_IS_AUTOMATABLE, 0, 2, 1},
        {1, "Mode", CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_IS_STEPPED, 0, 2, 0},
        {2, "Switch", CLAP_PARAM_IS_AUTOMATABLE | CLAP_PARAM_IS_STEPPED, 0, 1, 0},
        {3, "Locked", CLAP_PARAM_IS_STEPPED, 0, 1, 0},
    };
    for (const Case& c : cases) {
        clap_param_info_t info{};
        ASSERT_TRUE(params->get_info(p, c.index, &info));
        EXPECT_EQ(info.id, c.index);
        EXPECT_STREQ(info.name, c.name);
        EXPECT_EQ(info.flags, c.flags) << c.name;
        EXPECT_EQ(info.min_value, c.min);
        EXPECT_EQ(info.max_value, c.max);
        EXPECT_EQ(info.default_value, c.def);
    }
    clap_param_info_t info{};
    EXPECT_FALSE(params->get_info(p, kNumTestParams, &info));
    EXPECT_FALSE(params->get_info(p, 0, nullptr));

    double v = -1;
    ASSERT_TRUE(params->get_value(p, kGain, &v));
    EXPECT_EQ(v, 1.0);
    EXPECT_FALSE(params->get_value(p, 99, &v));
    char text[64];
    // Mode's stepped value 2 shows as the label "c". Gain prints two decimals followed by " x", so
    // 1.234 gives "1.23 x".
    ASSERT_TRUE(params->value_to_text(p, kMode, 2, text, sizeof text));
    EXPECT_STREQ(text, "c");
    ASSERT_TRUE(params->value_to_text(p, kGain, 1.234, text, sizeof text));
    EXPECT_STREQ(text, "1.23 x");
    // A zero-length buffer, a NaN value and an unknown id are all refused.
    EXPECT_FALSE(params->value_to_text(p, kGain, 1, text, 0));
    EXPECT_FALSE(params->value_to_text(p, kGain, std::nan(""), text, sizeof text));
    EXPECT_FALSE(params->value_to_text(p, 99, 1, text, sizeof text));
    // Switch parses "on" as 1. Unknown text and a null string are refused.
    ASSERT_TRUE(params->text_to_value(p, kSwitch, "on", &v));
    EXPECT_EQ(v, 1.0);
    EXPECT_FALSE(params->text_to_value(p, kSwitch, "sideways", &v));
    EXPECT_FALSE(params->text_to_value(p, kSwitch, nullptr, &v));
}

// ---- Processing -----------------------------------------------------------------------------

TEST_F(ClapTest, ValueEventsApplyInOrderAndSplitTheBlock) {
    FakeClapHost host;
    const clap_plugin_t* p = create(host);
    ASSERT_TRUE(p->activate(p, 48000, 1, 512));
    ClapBuffers b(256);
    // Every input sample is 1.0, so each output sample equals the gain in force at that frame.
    for (auto& ch : b.in) std::fill(ch.begin(), ch.end(), 1.0f);
    InputEvents in;
    in.addValue(kGain, 0.5, 0);
    in.addValue(kGain, 2.0, 100);
    in.addValue(kMode, 1, 100);
    in.addValue(kGain, 0.0, 50);   // out of order: applies where the block stands (100)
    in.addValue(kGain, 1.5, 900);  // beyond the block: applies at its end
    OutputEvents out;
    b.process.in_events = in.list();
    b.process.out_events = out.list();
    auto& plug = testPlugOf(p);
    // Recorded parameter calls are cleared so that only this block's host changes are counted.
    plug.clearParamCalls();
    ASSERT_EQ(p->process(p, &b.process), CLAP_PROCESS_CONTINUE);
    // Trace: the events take effect at frames 0, 100, 100, 100 (the out-of-order 50 is held at
    // 100) and 256 (900 is held at the block end). The plug-in therefore sees a 100-frame piece
    // and then the remaining 156 frames; the change at the end splits nothing.
    ASSERT_EQ(plug.blockCount.load(), 2);
    EXPECT_EQ(plug.blockSizes[0], 100);
    EXPECT_EQ(plug.blockSizes[1], 156);
    // Frame 99 still has gain 0.5. At frame 100, gain 2.0 and then 0.0 apply in list order, so the
    // output there is 0.
    EXPECT_FLOAT_EQ(b.out[0][99], 0.5f);
    EXPECT_FLOAT_EQ(b.out[0][100], 0.0f) << "the later event at the same point wins";
    // The event past the block end is still applied, leaving gain at 1.5 afterwards.
    EXPECT_EQ(plug.getParam(kGain)->value(), 1.5);
    const auto pc = plug.paramCalls();
    ASSERT_EQ(pc.size(), 5u);
    // These are the offsets of the five parameter changes, all reported with Host as their source.
    const int offsets[] = {0, 100, 100, 100, 256};
    for (size_t i = 0; i < pc.size(); ++i) {
        EXPECT_EQ(pc[i].offset, offsets[i]) << i;
        EXPECT_EQ(pc[i].source, fw::ParamSource::Host);
    }
}

TEST_F(ClapTest, MalformedAndForeignEventsAreIgnored) {
    FakeClapHost host;
    const clap_plugin_t* p = create(host);
    ASSERT_TRUE(p->activate(p, 48000, 1, 64));
    ClapBuffers b(64);
    InputEvents in;
    in.addValue(kGain, 0.1, 0).header.size = 8;      // truncated event
    in.addValue(kGain, 0.2, 0).header.space_id = 7;  // another event space
    in.addValue(77, 0.3, 0);                         // unknown parameter
    in.addValue(kGain, std::nan(""), 0);             // NaN
    clap_event_param_value_t& note = in.addValue(kGain, 0.4, 0);
    note.header.type = CLAP_EVENT_NOTE_ON;
    b.process.in_events = in.list();
    ASSERT_EQ(p->process(p, &b.process), CLAP_PROCESS_CONTINUE);
    // None of the five defective events reaches gain, which keeps its default of 1.0, and none
    // splits the block.
    EXPECT_EQ(testPlugOf(p).getParam(kGain)->value(), 1.0);
    EXPECT_EQ(testPlugOf(p).blockCount.load(), 1) << "nothing split the block";
}

TEST_F(ClapTest, NullPointersInAProcessCallAreSurvived) {
    FakeClapHost host;
    const clap_plugin_t* p = create(host);
    ASSERT_TRUE(p->activate(p, 48000, 1, 64));
    // A null process struct is the one case reported as an error. Every mutation below must still
    // return CONTINUE.
    EXPECT_EQ(p->process(p, nullptr), CLAP_PROCESS_ERROR);
    struct Case {
        const char* what;
        void (*mutate)(ClapBuffers&);
    };
    const Case cases[] = {
        {"no events, no transport", [](ClapBuffers&) {}},
        {"no input buffers", [](ClapBuffers& b) { b.process.audio_inputs = nullptr; }},
        {"no output buffers", [](ClapBuffers& b) { b.process.audio_outputs = nullptr; }},
        {"zero ports", [](ClapBuffers& b) { b.process.audio_inputs_count = b.process.audio_outputs_count = 0; }},
        {"null data32",
         [](ClapBuffers& b) {
             b.inBuf.data32 = nullptr;
             b.outBuf.data32 = nullptr;
         }},
        {"zero frames", [](ClapBuffers& b) { b.process.frames_count = 0; }},
        {"more frames than prepared", [](ClapBuffers& b) { b.process.frames_count = 64; }},
    };
    for (const Case& c : cases) {
        // Each case starts from fresh 64-frame buffers, so one mutation does not carry into the
        // next.
        ClapBuffers b(64);
        c.mutate(b);
        EXPECT_EQ(p->process(p, &b.process), CLAP_PROCESS_CONTINUE) << c.what;
    }
    // A one-in, one-out layout reaches the plug-in as one channel each way.
    ClapBuffers mono(32, 1, 1);
    ASSERT_EQ(p->process(p, &mono.process), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(testPlugOf(p).lastIn, 1);
    EXPECT_EQ(testPlugOf(p).lastOut, 1);
}

TEST_F(ClapTest, TransportGivesPlayingAndPosition) {
    FakeClapHost host;
    const clap_plugin_t* p = create(host);
    ASSERT_TRUE(p->activate(p, 48000, 1, 64));
    clap_event_transport_t t{};
    t.flags = CLAP_TRANSPORT_IS_PLAYING | CLAP_TRANSPORT_HAS_SECONDS_TIMELINE;
    // song_pos_seconds is fixed point scaled by CLAP_SECTIME_FACTOR. Two seconds at 48000 Hz give
    // sample position 96000.
    t.song_pos_seconds = 2 * CLAP_SECTIME_FACTOR;
    ClapBuffers b(32);
    b.process.transport = &t;
    p->process(p, &b.process);
    EXPECT_TRUE(testPlugOf(p).lastRunning);
    EXPECT_DOUBLE_EQ(testPlugOf(p).lastPos, 96000.0);
}

// ---- Gestures -------------------------------------------------------------------------------

TEST_F(ClapTest, GesturesAreQueuedAndEmittedAtTheNextProcessWithAFlushRequest) {
    FakeClapHost host;
    const clap_plugin_t* p = create(host);
    ASSERT_TRUE(p->activate(p, 48000, 1, 64));
    auto& plug = testPlugOf(p);
    // The gesture is raised from a second thread, as an editor would do. Its events are queued
    // rather than sent, and the host is asked to flush.
    std::thread editor([&] {
        plug.BeginInformHostOfParamChange(kGain);
        plug.InformHostOfParamChange(kGain, 0.75);
        plug.EndInformHostOfParamChange(kGain);
    });
    editor.join();
    EXPECT_GE(host.flushRequests.load(), 1) << "the host is asked to flush";

    ClapBuffers b(64);
    OutputEvents out;
    b.process.out_events = out.list();
    p->process(p, &b.process);
    // The next process emits begin, value and end in that order, each carrying the size of its own
    // event struct.
    ASSERT_EQ(out.events.size(), 3u);
    EXPECT_EQ(out.events[0].type, CLAP_EVENT_PARAM_GESTURE_BEGIN);
    EXPECT_EQ(out.events[0].size, sizeof(clap_event_param_gesture_t));
    EXPECT_EQ(out.events[1].type, CLAP_EVENT_PARAM_VALUE);
    EXPECT_EQ(out.events[1].param, static_cast<clap_id>(kGain));
    // 0.75 was a normalised value; over gain's 0..2 range the emitted plain value is 1.5.
    EXPECT_DOUBLE_EQ(out.events[1].value, 1.5) << "plain value";
    EXPECT_EQ(out.events[1].size, sizeof(clap_event_param_value_t));
    EXPECT_EQ(out.events[2].type, CLAP_EVENT_PARAM_GESTURE_END);

    out.events.clear();
    p->process(p, &b.process);
    // The queue is drained once its events are delivered.
    EXPECT_TRUE(out.events.empty()) << "each event is delivered once";
}

TEST_F(ClapTest, RefusedEventsWaitForTheNextFlush) {
    FakeClapHost host;
    const clap_plugin_t* p = create(host);
    auto& plug = testPlugOf(p);
    plug.BeginInformHostOfParamChange(kMode);
    plug.InformHostOfParamChange(kMode, 1.0);
    plug.EndInformHostOfParamChange(kMode);
    const auto* params = extensionOf<clap_plugin_params_t>(p, CLAP_EXT_PARAMS);
    OutputEvents out;
    // A capacity of 1 makes the output list accept only the gesture begin; the value and end
    // events stay queued.
    out.capacity = 1;
    params->flush(p, nullptr, out.list());
    ASSERT_EQ(out.events.size(), 1u);
    out.capacity = 100;
    params->flush(p, nullptr, nullptr);  // no output list: nothing lost
    params->flush(p, nullptr, out.list());
    // The next flush appends the two held events. Mode's normalised 1.0 becomes plain 2.0 on its
    // 0..2 range.
    ASSERT_EQ(out.events.size(), 3u);
    EXPECT_EQ(out.events[1].type, CLAP_EVENT_PARAM_VALUE);
    EXPECT_EQ(out.events[1].value, 2.0);
    EXPECT_EQ(out.events[2].type, CLAP_EVENT_PARAM_GESTURE_END);

    InputEvents in;
    in.addValue(kSwitch, 1.0, 0);
    // Flush also reads input events, so a host value for Switch takes effect without a process
    // call.
    params->flush(p, in.list(), out.list());
    EXPECT_EQ(plug.getParam(kSwitch)->value(), 1.0) << "flush applies host values";
}

TEST_F(ClapTest, EventsQueuedBeforeInitAreKeptWithoutCallingTheHost) {
    FakeClapHost host;
    const clap_plugin_t* p = create(host, false);
    // Before init, a queued change makes no host call and a main-thread callback cannot be
    // requested.
    testPlugOf(p).InformHostOfParamChange(kGain, 0.5);
    EXPECT_EQ(host.flushRequests.load(), 0) << "no host calls before init";
    EXPECT_FALSE(testPlugOf(p).requestMainThreadCallback());
    EXPECT_EQ(host.callbackRequests.load(), 0);
    ASSERT_TRUE(p->init(p));
    OutputEvents out;
    // After init, the value queued earlier comes out at the first flush.
    extensionOf<clap_plugin_params_t>(p, CLAP_EXT_PARAMS)->flush(p, nullptr, out.list());
    EXPECT_EQ(out.events.size(), 1u);
}

// ---- Latency, tail, render, activation --------------------------------------------------------

TEST_F(ClapTest, LatencyChangeNoticeWhenInactiveRestartWhenActive) {
    struct Case {
        const char* what;
        bool active;
        bool offerLatency;
        int changed, restarts;
    };
    // Inactive with a host latency extension gives one change notice. Active gives a restart
    // request instead. Inactive without the extension gives neither. In every case the plug-in's
    // latency reads back as 58.
    for (const Case& c : {Case{"inactive", false, true, 1, 0}, Case{"active", true, true, 0, 1},
                          Case{"inactive, host without latency extension", false, false, 0, 0}}) {
        FakeClapHost host;
        // offerLatency controls whether the fake host exposes its latency extension.
        host.offerLatency = c.offerLatency;
        const clap_plugin_t* p = create(host);
        if (c.active) {
            ASSERT_TRUE(p->activate(p, 44100, 1, 128));
        }
        testPlugOf(p).SetLatency(58);
        EXPECT_EQ(host.latencyChanged.load(), c.changed) << c.what;
        EXPECT_EQ(host.restartRequests.load(), c.restarts) << c.what;
        EXPECT_EQ(extensionOf<clap_plugin_latency_t>(p, CLAP_EXT_LATENCY)->get(p), 58u) << c.what;
        // Each instance is destroyed at once, so the next case starts with its own host and
        // counters.
        destroy(p);
    }
}

TEST_F(ClapTest, TailRenderAndActivation) {
    FakeClapHost host;
    const clap_plugin_t* p = create(host);
    auto& plug = testPlugOf(p);
    const auto* tail = extensionOf<fw::clap::clap_plugin_tail_t>(p, "clap.tail");
    EXPECT_EQ(tail->get(p), 0u);
    plug.SetTailSize(fw::PluginCore::kTailInfinite);
    // The framework's infinite tail is reported as the largest uint32 value.
    EXPECT_EQ(tail->get(p), 0xFFFFFFFFu);
    const auto* render = extensionOf<fw::clap::clap_plugin_render_t>(p, "clap.render");
    EXPECT_FALSE(render->has_hard_realtime_requirement(p));
    // Mode 1 switches the plug-in to offline rendering; 5 is not a valid mode and is refused.
    EXPECT_TRUE(render->set(p, 1));
    EXPECT_TRUE(plug.getRenderingOffline());
    EXPECT_FALSE(render->set(p, 5));

    // A zero sample rate is refused, and so is a second activate while already active.
    EXPECT_FALSE(p->activate(p, 0.0, 1, 64)) << "no sample rate";
    ASSERT_TRUE(p->activate(p, 44100, 32, 300));
    EXPECT_FALSE(p->activate(p, 44100, 32, 300)) << "already active";
    EXPECT_EQ(plug.getSampleRate(), 44100);
    // preparedFrames is the maximum frame count given at activation, 300 here.
    EXPECT_EQ(plug.preparedFrames(), 300);
    EXPECT_TRUE(p->start_processing(p));
    p->stop_processing(p);
    p->reset(p);
    p->deactivate(p);
    p->deactivate(p);
    const auto ev = plug.events();
    // Exactly three events are recorded, in this order; the second deactivate adds none.
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0], "reset");
    EXPECT_EQ(ev[1], "activate");
    EXPECT_EQ(ev[2], "deactivate");
}

// ---- State ----------------------------------------------------------------------------------

TEST_F(ClapTest, StateRoundTripReadsIn256ByteBlocksUntilTheEnd) {
    FakeClapHost host;
    const clap_plugin_t* p = create(host);
    testPlugOf(p).getParam(kGain)->set(0.25);
    testPlugOf(p).getParam(kMode)->set(1);
    const auto* state = extensionOf<clap_plugin_state_t>(p, CLAP_EXT_STATE);
    OutStream out;
    // Each write takes at most 5 bytes, so save must keep writing until all 8 bytes per parameter
    // are out.
    out.maxChunk = 5;  // a stream that takes small pieces
    ASSERT_TRUE(state->save(p, out.stream()));
    ASSERT_EQ(out.bytes.size(), 8u * kNumTestParams) << "the chunk only, no bypass flag";

    const clap_plugin_t* q = create(host);
    InStream in(out.bytes);
    // Each read returns at most 10 bytes. Load must keep asking for 256 bytes at a time until the
    // stream ends, consuming the whole chunk.
    in.maxChunk = 10;
    ASSERT_TRUE(extensionOf<clap_plugin_state_t>(q, CLAP_EXT_STATE)->load(q, in.stream()));
    EXPECT_EQ(testPlugOf(q).getParam(kGain)->value(), 0.25);
    EXPECT_EQ(testPlugOf(q).getParam(kMode)->value(), 1.0);
    ASSERT_GE(in.requests.size(), 4u);
    for (uint64_t r : in.requests) EXPECT_EQ(r, 256u);
    EXPECT_EQ(in.pos, in.bytes.size());
    // After loading, the host is asked to rescan parameter values and the plug-in records a
    // restore.
    EXPECT_GE(host.rescans.load(), 1) << "the host re-reads the values";
    const auto ev = testPlugOf(q).events();
    EXPECT_NE(std::find(ev.begin(), ev.end(), "restore"), ev.end());
}

TEST_F(ClapTest, BadStateStreamsFail) {
    FakeClapHost host;
    const clap_plugin_t* p = create(host);
    const auto* state = extensionOf<clap_plugin_state_t>(p, CLAP_EXT_STATE);
    {
        // Each of these makes load or save return false: an empty stream, a read failing at the
        // first call, 5 bytes (less than one 8-byte value), null streams, and a failing write
        // stream.
        InStream empty({});
        EXPECT_FALSE(state->load(p, empty.stream()));
    }
    {
        InStream failing(std::vector<uint8_t>(600, 0));
        failing.failAt = 1;
        EXPECT_FALSE(state->load(p, failing.stream()));
    }
    {
        InStream shortOne(std::vector<uint8_t>(5, 0));
        EXPECT_FALSE(state->load(p, shortOne.stream())) << "not even one value";
    }
    EXPECT_FALSE(state->load(p, nullptr));
    EXPECT_FALSE(state->save(p, nullptr));
    OutStream broken;
    broken.fail = true;
    EXPECT_FALSE(state->save(p, broken.stream()));
}

// ---- Track info, main-thread callback ---------------------------------------------------------

TEST_F(ClapTest, TrackInfoAsksTheCurrentIdFirstThenTheDraft) {
    struct Case {
        const char* what;
        bool current, draft;
        bool expectName;
        std::vector<std::string> expectAsked;
    };
    const Case cases[] = {
        {"current offered", true, true, true, {"clap.track-info/1"}},
        {"draft only", false, true, true, {"clap.track-info/1", "clap.track-info.draft/1"}},
        {"none", false, false, false, {"clap.track-info/1", "clap.track-info.draft/1"}},
    };
    for (const Case& c : cases) {
        FakeClapHost host;
        host.offerTrackInfo = c.current;
        host.offerTrackInfoDraft = c.draft;
        host.trackName = "Vocals";
        // init already queries the host once, so the change counter reads 1 before changed() is
        // called. clearAsked then resets the query log.
        const clap_plugin_t* p = create(host);  // init asks once for the present track
        EXPECT_EQ(testPlugOf(p).trackInfoChanges.load(), 1) << c.what;
        host.clearAsked();
        const auto* ext = extensionOf<fw::clap::clap_plugin_track_info_t>(p, "clap.track-info/1");
        ext->changed(p);
        std::vector<std::string> asked = host.askedExtensions();
        // The current id is asked first, and the draft id only when the current one is missing.
        // The name arrives whenever either one is offered.
        EXPECT_EQ(asked, c.expectAsked) << c.what;
        EXPECT_EQ(testPlugOf(p).lastTrackInfoName, c.expectName ? "Vocals" : "") << c.what;
        destroy(p);
    }
}

TEST_F(ClapTest, TrackInfoRecordIsPassedOnAsTheHostFilledIt) {
    FakeClapHost host;
    // Only the colour flag is set, yet the name is still copied, because the record is passed
    // through as the host filled it.
    host.trackInfoFlags = fw::abi::kClapTrackInfoHasTrackColor;  // no name flag
    host.trackName = std::string(300, 'n');
    const clap_plugin_t* p = create(host);
    fw::TrackInfo info;
    ASSERT_TRUE(testPlugOf(p).getHostTrackInfo(info));
    EXPECT_EQ(info.flags, fw::abi::kClapTrackInfoHasTrackColor);
    // A 300-byte name is cut to 255 bytes plus the terminator.
    EXPECT_EQ(std::strlen(info.name), 255u) << "terminated after 255 bytes";
    // When the host's get call returns false, the lookup fails too.
    host.trackInfoGetResult = false;
    EXPECT_FALSE(testPlugOf(p).getHostTrackInfo(info));
}

TEST_F(ClapTest, MainThreadCallbackRoundTrip) {
    FakeClapHost host;
    const clap_plugin_t* p = create(host);
    EXPECT_TRUE(testPlugOf(p).requestMainThreadCallback());
    EXPECT_EQ(host.callbackRequests.load(), 1);
    // on_main_thread runs the plug-in's main-thread handler exactly once.
    p->on_main_thread(p);
    EXPECT_EQ(testPlugOf(p).mainThreadCalls.load(), 1);
    // With request_callback cleared on the host record, the request is refused rather than called.
    host.record.request_callback = nullptr;
    EXPECT_FALSE(testPlugOf(p).requestMainThreadCallback()) << "a host without request_callback";
}

}  // namespace
