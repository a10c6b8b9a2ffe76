/*
 * Drives the VST3 adapter through raw vtable calls as a host would, with the support layer
 * supplying instances, process buffers, parameter queues, streams, a component handler and
 * attribute lists, and TestPlug recording what reaches the plug-in. The fixture owns one factory
 * per test, and create() builds an instance from it and initialises the component before use.
 * Tests cover factory metadata and error results, interface queries and reference counts, bus
 * arrangements, processing with parameter points splitting the block, bypass, controller info and
 * text conversion, host notifications, and state save and restore with the bypass flag after the
 * chunk. The host bypass parameter uses id 65536, after the plug-in's own parameters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <thread>
#include <cstring>
#include <string>
#include <vector>

#include "support/FakeVst3Host.h"
#include "support/TestPlugin.h"
#include "vst3/Vst3Factory.h"
#include "vst3/Vst3Plugin.h"

namespace {

using namespace fwtest;

// Owns one factory for the test plug-in.
class Vst3Test : public ::testing::Test {
protected:
    // createFactory builds a separate factory for this test, unlike the process-wide getFactory
    // checked in the last test.
    void SetUp() override { factory_ = fw::vst3::createFactory(testDefinition()); }
    // Releases the fixture's reference. The null check covers a SetUp whose factory creation
    // failed.
    void TearDown() override {
        if (factory_) factoryVt()->unknown.unref(factory_);
    }
    // FactoryVtbl groups the unknown, v1, v2 and v3 tables that the tests call through.
    const FactoryVtbl* factoryVt() const { return VtblOf<FactoryVtbl>(factory_); }

    // obj starts as a non-null marker, so callers can see that a failed create_instance writes
    // null back. The result code is optional.
    void* createRaw(const v3_tuid iid, v3_result* result = nullptr) {
        v3_tuid cid;
        fw::vst3::classId(testConfig(), cid);
        void* obj = reinterpret_cast<void*>(0x1);
        const v3_result r = factoryVt()->v1.create_instance(factory_, cid, iid, &obj);
        if (result) *result = r;
        return obj;
    }
    // Wraps the object created for the component interface and initialises it with no host
    // context; the tests then reach the processor and controller interfaces through the wrapper.
    std::unique_ptr<Vst3Instance> create() {
        auto inst = std::make_unique<Vst3Instance>(createRaw(v3_component_iid));
        inst->comp()->base.initialize(inst->component, nullptr);
        return inst;
    }
    // The component pointer is an InterfaceSlot whose owner holds the plug-in core. Down-casting
    // that core to TestPlug gives the tests its recorded events, blocks and parameters.
    static TestPlug& testPlugOf(const Vst3Instance& inst) {
        auto* slot = static_cast<fw::vst3::InterfaceSlot*>(inst.component);
        return static_cast<TestPlug&>(*slot->owner->core());
    }

    v3_plugin_factory** factory_ = nullptr;
};

// ---- Factory --------------------------------------------------------------------------------

TEST_F(Vst3Test, FactoryDescribesOneSingleComponentClass) {
    // Factory info comes from the test definition, and exactly one class is listed.
    v3_factory_info fi{};
    ASSERT_EQ(factoryVt()->v1.get_factory_info(factory_, &fi), V3_OK);
    EXPECT_STREQ(fi.vendor, "Tester");
    EXPECT_EQ(fi.flags, 16);
    EXPECT_EQ(factoryVt()->v1.num_classes(factory_), 1);

    v3_tuid cid;
    // classId derives the 16-byte class id from the test config, and get_class_info must report
    // the same bytes.
    fw::vst3::classId(testConfig(), cid);
    const uint8_t expected[16] = {0xF2, 0xAE, 0xE7, 0x0D, 0x00, 0xDE, 0x4F, 0x4E,
                                  'T',  'e',  's',  't',  'T',  'p',  'l',  'g'};
    EXPECT_EQ(std::memcmp(cid, expected, 16), 0);

    v3_class_info ci{};
    ASSERT_EQ(factoryVt()->v1.get_class_info(factory_, 0, &ci), V3_OK);
    EXPECT_EQ(std::memcmp(ci.class_id, expected, 16), 0);
    EXPECT_EQ(ci.cardinality, 0x7FFFFFFF);
    EXPECT_STREQ(ci.category, "Audio Module Class");
    EXPECT_STREQ(ci.name, "TestPlug");

    // The v2 and UTF-16 class info carry the same names, version strings and class flags as the
    // plain info.
    v3_class_info_2 c2{};
    ASSERT_EQ(factoryVt()->v2.get_class_info_2(factory_, 0, &c2), V3_OK);
    EXPECT_EQ(c2.class_flags, 2u);
    EXPECT_STREQ(c2.sub_categories, "Fx|Tools");
    EXPECT_STREQ(c2.vendor, "Tester");
    EXPECT_STREQ(c2.version, "2.1.3");
    EXPECT_STREQ(c2.sdk_version, "VST 3.8.1");

    v3_class_info_3 c3{};
    ASSERT_EQ(factoryVt()->v3.get_class_info_utf16(factory_, 0, &c3), V3_OK);
    EXPECT_EQ(fw::utf16ToUtf8(c3.name, 64), "TestPlug");
    EXPECT_EQ(fw::utf16ToUtf8(c3.vendor, 64), "Tester");
    EXPECT_EQ(fw::utf16ToUtf8(c3.version, 64), "2.1.3");
    EXPECT_EQ(fw::utf16ToUtf8(c3.sdk_version, 64), "VST 3.8.1");
    EXPECT_EQ(c3.class_flags, 2u);
}

TEST_F(Vst3Test, FactoryRejectsBadIndicesAndNullPointers) {
    v3_class_info ci{};
    v3_class_info_2 c2{};
    v3_class_info_3 c3{};
    // Indices other than 0, including -1, are refused by all three class-info calls, as are null
    // output structs. A null host context is accepted.
    EXPECT_NE(factoryVt()->v1.get_class_info(factory_, 1, &ci), V3_OK);
    EXPECT_NE(factoryVt()->v1.get_class_info(factory_, -1, &ci), V3_OK);
    EXPECT_NE(factoryVt()->v2.get_class_info_2(factory_, 1, &c2), V3_OK);
    EXPECT_NE(factoryVt()->v3.get_class_info_utf16(factory_, 1, &c3), V3_OK);
    EXPECT_NE(factoryVt()->v1.get_class_info(factory_, 0, nullptr), V3_OK);
    EXPECT_NE(factoryVt()->v1.get_factory_info(factory_, nullptr), V3_OK);
    EXPECT_EQ(factoryVt()->v3.set_host_context(factory_, nullptr), V3_OK);

    void* obj = nullptr;
    // Every factory interface and funknown query returns the factory pointer itself and adds a
    // reference. Each success is therefore balanced by an unref so that TearDown releases the last
    // one.
    for (const auto* iid :
         {&v3_plugin_factory_iid, &v3_plugin_factory_2_iid, &v3_plugin_factory_3_iid, &v3_funknown_iid}) {
        ASSERT_EQ(factoryVt()->unknown.query_interface(factory_, *iid, &obj), V3_OK);
        EXPECT_EQ(obj, factory_);
        factoryVt()->unknown.unref(factory_);
    }
    // A failed query must overwrite the marker pointer with null.
    obj = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(factoryVt()->unknown.query_interface(factory_, v3_component_iid, &obj), V3_NO_INTERFACE);
    EXPECT_EQ(obj, nullptr);
}

TEST_F(Vst3Test, CreateInstanceAnswersOnlyOurClassAndKnownInterfaces) {
    // A class id that is not ours fails and nulls the output. An unknown interface id gives
    // V3_NO_INTERFACE, and a null output, class id or interface id gives V3_INVALID_ARG.
    v3_tuid other = {1, 2, 3};
    void* obj = reinterpret_cast<void*>(0x1);
    EXPECT_NE(factoryVt()->v1.create_instance(factory_, other, v3_component_iid, &obj), V3_OK);
    EXPECT_EQ(obj, nullptr);

    v3_result r = V3_OK;
    EXPECT_EQ(createRaw(v3_bstream_iid, &r), nullptr);
    EXPECT_EQ(r, V3_NO_INTERFACE);

    v3_tuid cid;
    fw::vst3::classId(testConfig(), cid);
    EXPECT_EQ(factoryVt()->v1.create_instance(factory_, cid, v3_component_iid, nullptr), V3_INVALID_ARG);
    EXPECT_EQ(factoryVt()->v1.create_instance(factory_, nullptr, v3_component_iid, &obj), V3_INVALID_ARG);
    EXPECT_EQ(factoryVt()->v1.create_instance(factory_, cid, nullptr, &obj), V3_INVALID_ARG);

    // liveInstances counts living TestPlug objects. Whichever entry interface is requested,
    // creation adds exactly one plug-in and hands back one reference, so a single unref destroys
    // it.
    const int live = TestPlug::liveInstances.load();
    for (const auto* iid : {&v3_component_iid, &v3_edit_controller_iid, &v3_audio_processor_iid}) {
        void* inst = createRaw(*iid, &r);
        ASSERT_EQ(r, V3_OK);
        ASSERT_NE(inst, nullptr);
        EXPECT_EQ(TestPlug::liveInstances.load(), live + 1);
        VtblOf<v3_funknown>(inst)->unref(inst);
        EXPECT_EQ(TestPlug::liveInstances.load(), live) << "the last release destroys the instance";
    }
}

// ---- Interfaces and buses -------------------------------------------------------------------

TEST_F(Vst3Test, OneObjectAnswersAllItsInterfaces) {
    auto inst = create();
    ASSERT_NE(inst->processor, nullptr);
    ASSERT_NE(inst->controller, nullptr);
    // Each row pairs an interface id with whether the instance must answer it.
    struct Case {
        const v3_tuid* iid;
        bool present;
    };
    // An interface id built with V3_ID that the adapter must not answer.
    static constexpr v3_tuid kView = V3_ID(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
    for (const Case& c : {Case{&v3_funknown_iid, true}, Case{&v3_plugin_base_iid, true}, Case{&v3_component_iid, true},
                          Case{&v3_audio_processor_iid, true}, Case{&v3_edit_controller_iid, true},
                          Case{&v3_process_context_requirements_iid, true}, Case{&v3_unit_information_iid, true},
                          Case{&fw::abi::v3_info_listener_iid, true}, Case{&v3_connection_point_iid, false},
                          Case{&kView, false}, Case{&v3_midi_mapping_iid, false}}) {
        // query adds a reference on success, so the loop releases both the interface and the
        // component pointer it queried back.
        void* obj = inst->query(*c.iid);
        EXPECT_EQ(obj != nullptr, c.present);
        if (!obj) continue;
        // Back from any interface to the component: always the same object.
        void* back = nullptr;
        VtblOf<v3_funknown>(obj)->query_interface(obj, v3_component_iid, &back);
        EXPECT_EQ(back, inst->component);
        VtblOf<v3_funknown>(back)->unref(back);
        VtblOf<v3_funknown>(obj)->unref(obj);
    }
    v3_tuid cid;
    // The controller is reached by querying the same object, and get_controller_class_id returns
    // V3_NOT_IMPLEMENTED.
    EXPECT_EQ(inst->comp()->comp.get_controller_class_id(inst->component, cid), V3_NOT_IMPLEMENTED);
    EXPECT_EQ(inst->ctrl()->ctrl.create_view(inst->controller, "editor"), nullptr) << "no editor yet";
    EXPECT_EQ(inst->ctrl()->base.initialize(inst->controller, nullptr), V3_OK) << "second initialise is harmless";

    // Unit information reports one unit and no program lists.
    auto* unit = static_cast<void*>(inst->query(v3_unit_information_iid));
    EXPECT_EQ(VtblOf<UnitInfoVtbl>(unit)->unit.get_program_list_count(unit), 0);
    EXPECT_EQ(VtblOf<UnitInfoVtbl>(unit)->unit.get_unit_count(unit), 1);
    VtblOf<v3_funknown>(unit)->unref(unit);
    void* req = inst->query(v3_process_context_requirements_iid);
    // The project-time requirement is what makes hosts supply the context that
    // ProcessContextGivesTheTransport reads.
    EXPECT_TRUE(VtblOf<ProcessContextRequirementsVtbl>(req)->req.get_process_context_requirements(req) &
                V3_PROCESS_CTX_NEED_PROJECT_TIME);
    VtblOf<v3_funknown>(req)->unref(req);
}

TEST_F(Vst3Test, OneStereoBusEachWayNoEventBuses) {
    auto inst = create();
    // The instance has one audio input bus, one audio output bus and no event input bus. Bus index
    // 1, an event bus and a null info pointer are all refused.
    EXPECT_EQ(inst->comp()->comp.get_bus_count(inst->component, V3_AUDIO, V3_INPUT), 1);
    EXPECT_EQ(inst->comp()->comp.get_bus_count(inst->component, V3_AUDIO, V3_OUTPUT), 1);
    EXPECT_EQ(inst->comp()->comp.get_bus_count(inst->component, V3_EVENT, V3_INPUT), 0);
    v3_bus_info info{};
    ASSERT_EQ(inst->comp()->comp.get_bus_info(inst->component, V3_AUDIO, V3_OUTPUT, 0, &info), V3_OK);
    EXPECT_EQ(info.channel_count, 2);
    EXPECT_EQ(info.bus_type, V3_MAIN);
    EXPECT_EQ(fromStr128(info.bus_name), "Output");
    EXPECT_NE(inst->comp()->comp.get_bus_info(inst->component, V3_AUDIO, V3_OUTPUT, 1, &info), V3_OK);
    EXPECT_NE(inst->comp()->comp.get_bus_info(inst->component, V3_EVENT, V3_INPUT, 0, &info), V3_OK);
    EXPECT_NE(inst->comp()->comp.get_bus_info(inst->component, V3_AUDIO, V3_INPUT, 0, nullptr), V3_OK);
}

TEST_F(Vst3Test, BusArrangementsAcceptStereoAndMonoOnly) {
    // One row: the input and output arrangements passed in, whether the call succeeds, and the
    // channel counts both buses report afterwards.
    struct Case {
        std::vector<v3_speaker_arrangement> in, out;
        bool ok;
        int inChannels, outChannels;
    };
    // As the check at the end of the loop shows, 0x80000 is the one-channel arrangement and 0x3
    // the two-channel one. Any other value, two input buses or no input bus is refused and leaves
    // both buses at two channels.
    const Case cases[] = {
        {{0x3}, {0x3}, true, 2, 2},         {{0x80000}, {0x3}, true, 1, 2}, {{0x3}, {0x80000}, true, 2, 1},
        {{0x80000}, {0x80000}, true, 1, 1}, {{0x3F}, {0x3}, false, 2, 2},   {{0x3}, {0x0}, false, 2, 2},
        {{0x3, 0x3}, {0x3}, false, 2, 2},   {{}, {0x3}, false, 2, 2},
    };
    for (const Case& c : cases) {
        // A fresh instance per row means refused calls are compared against the two-channel
        // defaults, not a previous row's result.
        auto inst = create();
        auto in = c.in;
        auto out = c.out;
        // An empty input list is passed as a null pointer with count 0.
        const v3_result r = inst->proc()->proc.set_bus_arrangements(inst->processor, in.empty() ? nullptr : in.data(),
                                                                    static_cast<int32_t>(in.size()), out.data(),
                                                                    static_cast<int32_t>(out.size()));
        EXPECT_EQ(r == V3_OK, c.ok);
        v3_bus_info info{};
        inst->comp()->comp.get_bus_info(inst->component, V3_AUDIO, V3_INPUT, 0, &info);
        EXPECT_EQ(info.channel_count, c.inChannels);
        inst->comp()->comp.get_bus_info(inst->component, V3_AUDIO, V3_OUTPUT, 0, &info);
        EXPECT_EQ(info.channel_count, c.outChannels);
        v3_speaker_arrangement arr = 0;
        ASSERT_EQ(inst->proc()->proc.get_bus_arrangement(inst->processor, V3_INPUT, 0, &arr), V3_OK);
        EXPECT_EQ(arr, c.inChannels == 1 ? 0x80000u : 0x3u);
    }
}

// ---- Processing -----------------------------------------------------------------------------

TEST_F(Vst3Test, SetupAndActivationResetThenActivate) {
    // setup stores rate and block size. The plug-in sees reset, then activate, then deactivate,
    // and it has prepared buffers for the 256-frame block.
    auto inst = create();
    ASSERT_EQ(inst->setup(96000, 256), V3_OK);
    ASSERT_EQ(inst->activate(true), V3_OK);
    ASSERT_EQ(inst->activate(false), V3_OK);
    const auto ev = testPlugOf(*inst).events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0], "reset");
    EXPECT_EQ(ev[1], "activate");
    EXPECT_EQ(ev[2], "deactivate");
    EXPECT_EQ(testPlugOf(*inst).getSampleRate(), 96000);
    EXPECT_EQ(testPlugOf(*inst).getBlockSize(), 256);
    EXPECT_EQ(testPlugOf(*inst).preparedFrames(), 256);
    // The second field is the sample size, and 7 is not one the adapter accepts. A null setup and
    // the unknown sample size 2 are refused, while 64-bit samples are supported.
    v3_process_setup bad{V3_REALTIME, 7, 256, 48000};
    EXPECT_NE(inst->proc()->proc.setup_processing(inst->processor, &bad), V3_OK);
    EXPECT_EQ(inst->proc()->proc.setup_processing(inst->processor, nullptr), V3_INVALID_ARG);
    EXPECT_EQ(inst->proc()->proc.can_process_sample_size(inst->processor, V3_SAMPLE_64), V3_OK);
    EXPECT_NE(inst->proc()->proc.can_process_sample_size(inst->processor, 2), V3_OK);
}

template <class S>
void checkGainProcess(Vst3Instance& inst, int32_t sampleSize) {
    inst.setup(48000, 64, sampleSize);
    inst.activate(true);
    ProcessBuffers<S> b(64);
    for (int i = 0; i < 64; ++i) {
        b.in[0][i] = S(0.01 * i);
        b.in[1][i] = S(-0.01 * i);
    }
    ParamChanges changes;
    changes.add(kGain, {{0, 0.25}});  // normalized 0.25 of 0..2 = 0.5
    b.data.input_params = changes.obj();
    ASSERT_EQ(inst.proc()->proc.process(inst.processor, &b.data), V3_OK);
    for (int i = 0; i < 64; ++i) {
        EXPECT_NEAR(b.out[0][i], 0.5 * b.in[0][i], 1e-7);
        EXPECT_NEAR(b.out[1][i], 0.5 * b.in[1][i], 1e-7);
    }
}

// Each sample size uses its own instance, because the size is fixed in that instance's setup.
TEST_F(Vst3Test, Processes32And64BitSamples) {
    {
        auto inst = create();
        checkGainProcess<float>(*inst, V3_SAMPLE_32);
    }
    {
        auto inst = create();
        checkGainProcess<double>(*inst, V3_SAMPLE_64);
    }
}

// Parameter points split the 200-frame block at offsets 100, 150 and 180. Each piece before 180
// reaches the plug-in as its own block, and the bypass point makes the adapter copy input to
// output from 180, so sample 185 is 1 although gain is 0. Mode's normalised 1.0 becomes plain 2 on
// its 0..2 list.
TEST_F(Vst3Test, ParameterPointsSplitTheBlockInOffsetOrder) {
    auto inst = create();
    inst->setup(48000, 256);
    inst->activate(true);
    ProcessBuffers<float> b(200);
    for (auto& ch : b.in)
        for (float& v : ch) v = 1.0f;
    ParamChanges changes;
    changes.add(kGain, {{0, 0.5}, {150, 0.0}});  // gain 1 from 0, gain 0 from 150
    changes.add(kMode, {{100, 1.0}});
    changes.add(fw::vst3::kBypassParamId, {{180, 1.0}});
    b.data.input_params = changes.obj();
    ASSERT_EQ(inst->proc()->proc.process(inst->processor, &b.data), V3_OK);
    auto& plug = testPlugOf(*inst);
    ASSERT_EQ(plug.blockCount.load(), 3) << "pieces [0,100) [100,150) [150,180); bypassed after 180";
    EXPECT_EQ(plug.blockSizes[0], 100);
    EXPECT_EQ(plug.blockSizes[1], 50);
    EXPECT_EQ(plug.blockSizes[2], 30);
    EXPECT_FLOAT_EQ(b.out[0][149], 1.0f);
    EXPECT_FLOAT_EQ(b.out[0][150], 0.0f);
    EXPECT_FLOAT_EQ(b.out[0][185], 1.0f) << "bypass passes the input (no latency)";
    EXPECT_DOUBLE_EQ(plug.getParam(kMode)->value(), 2.0);
    // paramCalls records each change with its source and offset. The mode change must arrive as a
    // host change at offset 100.
    const auto pc = plug.paramCalls();
    bool sawModeAt100 = false;
    for (const auto& c : pc)
        if (c.idx == kMode && c.source == fw::ParamSource::Host && c.offset == 100) sawModeAt100 = true;
    EXPECT_TRUE(sawModeAt100);
}

// Points of one parameter at the same sample offset take effect in the queue's order, so the
// last one is what stays in force, however many points the block holds and whatever other
// queues share those offsets.
TEST_F(Vst3Test, PointsAtOneOffsetEndOnTheQueuesLastOne) {
    // Each row fixes the number of offsets, the points per offset and whether mode and switch
    // queues also hold points at those offsets.
    struct Case {
        const char* what;
        int groups;          // offsets 0, 10, 20, ...
        int pointsPerGroup;  // points of the gain queue at each offset
        bool otherQueues;    // mode and switch queues with points at the same offsets
    };
    const Case cases[] = {
        {"two points at one offset", 1, 2, false},
        {"two points at each of two offsets beside another queue", 2, 2, true},
        {"many points at every offset beside other queues", 12, 5, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto inst = create();
        inst->setup(48000, 256, V3_SAMPLE_64);
        inst->activate(true);
        // Ten samples per group plus a trailing ten, so the last group's value also governs
        // samples that follow it.
        const int frames = 10 * c.groups + 10;
        ProcessBuffers<double> b(frames);
        for (auto& ch : b.in)
            for (double& v : ch) v = 1.0;
        std::vector<ParamChanges::Point> gain, mode, sw;
        std::vector<double> inForce;  // the gain each group's last point leaves
        for (int g = 0; g < c.groups; ++g) {
            for (int j = 0; j < c.pointsPerGroup; ++j) {
                // Gains 0.02, 0.04, ...: on the parameter's 0.01 steps, each point its own.
                const double normalized = static_cast<double>(g * c.pointsPerGroup + j + 1) / 100.0;
                gain.push_back({10 * g, normalized});
                // Mode and switch alternate per point, so the final switch value depends on the
                // group size: two points end on 0 and five points end on 1.
                mode.push_back({10 * g, (j % 2) ? 1.0 : 0.0});
                sw.push_back({10 * g, (j % 2) ? 0.0 : 1.0});
            }
            inForce.push_back(2.0 * gain.back().value);
        }
        ParamChanges changes;
        // Mode is added before gain and switch after it, so the gain queue sits between others in
        // the changes object.
        if (c.otherQueues) changes.add(kMode, mode);
        changes.add(kGain, gain);
        if (c.otherQueues) changes.add(kSwitch, sw);
        b.data.input_params = changes.obj();
        ASSERT_EQ(inst->proc()->proc.process(inst->processor, &b.data), V3_OK);
        for (int g = 0; g < c.groups; ++g)
            for (int i = 10 * g; i < 10 * g + 10; ++i) ASSERT_NEAR(b.out[0][i], inForce[g], 1e-12) << "sample " << i;
        EXPECT_NEAR(testPlugOf(*inst).getParam(kGain)->getNormalized(), gain.back().value, 1e-12);
        if (c.otherQueues) {
            EXPECT_EQ(testPlugOf(*inst).getParam(kSwitch)->value(), sw.back().value);
        }
    }
}

// A gain queue of 1501 points ends at 0.3. The expectations require the block to end with every
// queue's last value: gain normalised 0.3 and mode plain 2.
TEST_F(Vst3Test, TooManyPointsFallBackToEachQueuesLastValue) {
    auto inst = create();
    inst->setup(48000, 4096);
    inst->activate(true);
    ProcessBuffers<float> b(2048);
    std::vector<ParamChanges::Point> many;
    for (int i = 0; i < 1500; ++i) many.push_back({i, (i % 2) ? 1.0 : 0.0});
    many.push_back({1600, 0.3});
    ParamChanges changes;
    changes.add(kGain, many);
    changes.add(kMode, {{5, 1.0}});
    b.data.input_params = changes.obj();
    ASSERT_EQ(inst->proc()->proc.process(inst->processor, &b.data), V3_OK);
    EXPECT_NEAR(testPlugOf(*inst).getParam(kGain)->getNormalized(), 0.3, 1e-12);
    EXPECT_DOUBLE_EQ(testPlugOf(*inst).getParam(kMode)->value(), 2.0);
}

TEST_F(Vst3Test, NullPointersAnywhereInAProcessCallAreSurvived) {
    auto inst = create();
    inst->setup(48000, 64);
    inst->activate(true);
    // A null process data pointer is the one case refused with V3_INVALID_ARG.
    EXPECT_EQ(inst->proc()->proc.process(inst->processor, nullptr), V3_INVALID_ARG);

    // Each row damages one part of a fresh set of 64-frame buffers. Processing must still return
    // V3_OK and leave only finite output samples.
    struct Case {
        const char* what;
        void (*mutate)(ProcessBuffers<float>&);
    };
    const Case cases[] = {
        {"no inputs array", [](ProcessBuffers<float>& b) { b.data.inputs = nullptr; }},
        {"no outputs array", [](ProcessBuffers<float>& b) { b.data.outputs = nullptr; }},
        {"no input channel pointers", [](ProcessBuffers<float>& b) { b.inBus.channel_buffers_32 = nullptr; }},
        {"no output channel pointers", [](ProcessBuffers<float>& b) { b.outBus.channel_buffers_32 = nullptr; }},
        {"one null output channel", [](ProcessBuffers<float>& b) { b.outPtrs[1] = nullptr; }},
        {"one null input channel", [](ProcessBuffers<float>& b) { b.inPtrs[0] = nullptr; }},
        {"zero buses", [](ProcessBuffers<float>& b) { b.data.num_input_buses = b.data.num_output_buses = 0; }},
        {"negative frames", [](ProcessBuffers<float>& b) { b.data.nframes = -5; }},
        {"more channels than buffers claim", [](ProcessBuffers<float>& b) { b.inBus.num_channels = 0; }},
    };
    for (const Case& c : cases) {
        ProcessBuffers<float> b(64);
        c.mutate(b);
        EXPECT_EQ(inst->proc()->proc.process(inst->processor, &b.data), V3_OK) << c.what;
        for (const auto& ch : b.out)
            for (float v : ch) EXPECT_TRUE(std::isfinite(v)) << c.what;
    }

    // A zero-frame call with no buffers at all still applies parameter changes.
    v3_process_data flush{};
    ParamChanges changes;
    changes.add(kSwitch, {{0, 1.0}});
    flush.input_params = changes.obj();
    EXPECT_EQ(inst->proc()->proc.process(inst->processor, &flush), V3_OK);
    EXPECT_DOUBLE_EQ(testPlugOf(*inst).getParam(kSwitch)->value(), 1.0);

    // Queues that are null or hold unknown ids and NaN points are skipped.
    ProcessBuffers<float> b(16);
    ParamChanges odd;
    odd.add(4242, {{0, 1.0}});
    odd.add(kGain, {{0, std::nan("")}});
    b.data.input_params = odd.obj();
    EXPECT_EQ(inst->proc()->proc.process(inst->processor, &b.data), V3_OK);
    EXPECT_DOUBLE_EQ(testPlugOf(*inst).getParam(kGain)->value(), 1.0);
}

// After a one-channel input arrangement, the plug-in sees one input channel even though the host
// passes two buffers. Arrangement changes are refused with V3_FALSE while active. Deactivating the
// input bus leaves the plug-in with no input channels.
TEST_F(Vst3Test, MonoInputBusReportsOneConnectedChannel) {
    auto inst = create();
    v3_speaker_arrangement in = 0x80000, out = 0x3;
    ASSERT_EQ(inst->proc()->proc.set_bus_arrangements(inst->processor, &in, 1, &out, 1), V3_OK);
    inst->setup(48000, 64);
    inst->activate(true);
    ProcessBuffers<float> b(32, 2, 2);  // a host handing two buffers anyway
    ASSERT_EQ(inst->proc()->proc.process(inst->processor, &b.data), V3_OK);
    EXPECT_EQ(testPlugOf(*inst).lastIn, 1);
    EXPECT_EQ(testPlugOf(*inst).lastOut, 2);
    EXPECT_EQ(inst->proc()->proc.set_bus_arrangements(inst->processor, &in, 1, &out, 1), V3_FALSE)
        << "no arrangement change while active";
    inst->comp()->comp.activate_bus(inst->component, V3_AUDIO, V3_INPUT, 0, 0);
    ASSERT_EQ(inst->proc()->proc.process(inst->processor, &b.data), V3_OK);
    EXPECT_EQ(testPlugOf(*inst).lastIn, 0) << "an inactive input bus carries nothing";
}

// The playing flag and the project time in samples reach the plug-in as running state and
// position. With no context, the plug-in sees transport stopped.
TEST_F(Vst3Test, ProcessContextGivesTheTransport) {
    auto inst = create();
    inst->setup(48000, 64);
    inst->activate(true);
    ProcessBuffers<float> b(32);
    v3_process_context ctx{};
    ctx.state = V3_PROCESS_CTX_PLAYING;
    ctx.project_time_in_samples = 48000;
    b.data.ctx = &ctx;
    inst->proc()->proc.process(inst->processor, &b.data);
    EXPECT_TRUE(testPlugOf(*inst).lastRunning);
    EXPECT_DOUBLE_EQ(testPlugOf(*inst).lastPos, 48000);
    b.data.ctx = nullptr;
    inst->proc()->proc.process(inst->processor, &b.data);
    EXPECT_FALSE(testPlugOf(*inst).lastRunning);
}

// ---- Controller -----------------------------------------------------------------------------

TEST_F(Vst3Test, ParameterInfoIncludesTheHostBypass) {
    auto inst = create();
    // The count is the plug-in's parameters plus the host bypass.
    ASSERT_EQ(inst->ctrl()->ctrl.get_parameter_count(inst->controller), kNumTestParams + 1);
    // Each row gives the expected info for one index. Gain is continuous with unit "x" and default
    // 0.5. Mode, Switch and Locked are lists, and Locked lacks the automate flag. The bypass
    // parameter is appended last with id 65536 and the bypass flag.
    struct Case {
        int index;
        v3_param_id id;
        const char* title;
        const char* units;
        int32_t steps;
        int32_t flags;
        double def;
    };
    const Case cases[] = {
        {0, 0, "Gain", "x", 0, V3_PARAM_CAN_AUTOMATE, 0.5},
        {1, 1, "Mode", "", 2, V3_PARAM_CAN_AUTOMATE | V3_PARAM_IS_LIST, 0.0},
        {2, 2, "Switch", "", 1, V3_PARAM_CAN_AUTOMATE | V3_PARAM_IS_LIST, 0.0},
        {3, 3, "Locked", "", 1, V3_PARAM_IS_LIST, 0.0},
        {4, 65536, "Bypass", "", 1, V3_PARAM_CAN_AUTOMATE | V3_PARAM_IS_BYPASS | V3_PARAM_IS_LIST, 0.0},
    };
    for (const Case& c : cases) {
        v3_param_info info{};
        ASSERT_EQ(inst->ctrl()->ctrl.get_parameter_info(inst->controller, c.index, &info), V3_OK);
        EXPECT_EQ(info.param_id, c.id);
        EXPECT_EQ(fromStr128(info.title), c.title);
        EXPECT_EQ(fromStr128(info.units), c.units);
        EXPECT_EQ(info.step_count, c.steps) << c.title;
        EXPECT_EQ(info.flags, c.flags) << c.title;
        EXPECT_DOUBLE_EQ(info.default_normalised_value, c.def);
    }
    v3_param_info info{};
    // An index past the bypass, -1 and a null info pointer are refused.
    EXPECT_NE(inst->ctrl()->ctrl.get_parameter_info(inst->controller, kNumTestParams + 1, &info), V3_OK);
    EXPECT_NE(inst->ctrl()->ctrl.get_parameter_info(inst->controller, -1, &info), V3_OK);
    EXPECT_NE(inst->ctrl()->ctrl.get_parameter_info(inst->controller, 0, nullptr), V3_OK);
}

TEST_F(Vst3Test, ValueTextsBothWays) {
    auto inst = create();
    auto* c = &inst->ctrl()->ctrl;
    v3_str_128 text{};
    // Normalised values are first made plain. Mode 0.5 over 2 steps is index 1, "b", and gain 0.25
    // over 0..2 is 0.5, shown with two decimals and its unit. An unknown id fails.
    ASSERT_EQ(c->get_parameter_string_for_value(inst->controller, kMode, 0.5, text), V3_OK);
    EXPECT_EQ(fromStr128(text), "b");
    ASSERT_EQ(c->get_parameter_string_for_value(inst->controller, kGain, 0.25, text), V3_OK);
    EXPECT_EQ(fromStr128(text), "0.50 x");
    ASSERT_EQ(c->get_parameter_string_for_value(inst->controller, 65536, 1.0, text), V3_OK);
    EXPECT_EQ(fromStr128(text), "on");
    EXPECT_NE(c->get_parameter_string_for_value(inst->controller, 77, 0.5, text), V3_OK);

    int16_t in[128];
    double n = -1;
    // Text parses to a plain value and is then normalised. "c" is index 2 of 2 steps, giving 1.0,
    // and "1.5 x" gives 1.5 / 2 = 0.75. Unparsable text and a null string fail.
    fw::utf8ToUtf16("c", in, 128);
    ASSERT_EQ(c->get_parameter_value_for_string(inst->controller, kMode, in, &n), V3_OK);
    EXPECT_DOUBLE_EQ(n, 1.0);
    fw::utf8ToUtf16("1.5 x", in, 128);
    ASSERT_EQ(c->get_parameter_value_for_string(inst->controller, kGain, in, &n), V3_OK);
    EXPECT_DOUBLE_EQ(n, 0.75);
    fw::utf8ToUtf16("loud", in, 128);
    EXPECT_NE(c->get_parameter_value_for_string(inst->controller, kGain, in, &n), V3_OK);
    fw::utf8ToUtf16("on", in, 128);
    ASSERT_EQ(c->get_parameter_value_for_string(inst->controller, 65536, in, &n), V3_OK);
    EXPECT_DOUBLE_EQ(n, 1.0);
    EXPECT_NE(c->get_parameter_value_for_string(inst->controller, kGain, nullptr, &n), V3_OK);
    EXPECT_DOUBLE_EQ(c->normalised_parameter_to_plain(inst->controller, kGain, 0.75), 1.5);
    EXPECT_DOUBLE_EQ(c->plain_parameter_to_normalised(inst->controller, kGain, 1.5), 0.75);
}

// A repeated identical value is not reported to the plug-in a second time. NaN and unknown ids are
// refused. Setting the bypass id switches the plug-in's bypass.
TEST_F(Vst3Test, SetParameterNormalisedAnnouncesRealChangesOnly) {
    auto inst = create();
    auto& plug = testPlugOf(*inst);
    plug.clearParamCalls();
    auto* c = &inst->ctrl()->ctrl;
    EXPECT_EQ(c->set_parameter_normalised(inst->controller, kGain, 0.75), V3_OK);
    EXPECT_EQ(c->set_parameter_normalised(inst->controller, kGain, 0.75), V3_OK);
    EXPECT_EQ(plug.paramCalls().size(), 1u) << "an echo of the same value is not announced";
    EXPECT_DOUBLE_EQ(c->get_parameter_normalised(inst->controller, kGain), 0.75);
    EXPECT_NE(c->set_parameter_normalised(inst->controller, kGain, std::nan("")), V3_OK);
    EXPECT_NE(c->set_parameter_normalised(inst->controller, 999, 0.5), V3_OK);
    EXPECT_EQ(c->set_parameter_normalised(inst->controller, 65536, 1.0), V3_OK);
    EXPECT_TRUE(plug.getBypassed());
    EXPECT_DOUBLE_EQ(c->get_parameter_normalised(inst->controller, 65536), 1.0);
}

// ---- Host notifications ---------------------------------------------------------------------

TEST_F(Vst3Test, GesturesAndLatencyGoThroughTheComponentHandler) {
    // The adapter keeps one reference to the handler. Gesture calls made on another thread arrive
    // as begin, perform and end in order, and SetLatency sends a restart with flags 1 << 3. The
    // tail starts at 0, and kTailInfinite is reported as 0xFFFFFFFF.
    auto inst = create();
    ComponentHandler handler;
    ASSERT_EQ(inst->ctrl()->ctrl.set_component_handler(inst->controller, handler.obj()), V3_OK);
    EXPECT_EQ(handler.refs.load(), 1) << "the plug-in holds a reference";
    auto& plug = testPlugOf(*inst);
    std::thread editor([&] {
        plug.BeginInformHostOfParamChange(kGain);
        plug.InformHostOfParamChange(kGain, 0.8);
        plug.EndInformHostOfParamChange(kGain);
    });
    editor.join();
    plug.SetLatency(61);
    const auto calls = handler.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].kind, 'b');
    EXPECT_EQ(calls[1].kind, 'p');
    EXPECT_DOUBLE_EQ(calls[1].value, 0.8);
    EXPECT_EQ(calls[2].kind, 'e');
    EXPECT_EQ(calls[3].kind, 'r');
    EXPECT_EQ(calls[3].flags, 1 << 3);
    EXPECT_EQ(inst->proc()->proc.get_latency_samples(inst->processor), 61u);
    EXPECT_EQ(inst->proc()->proc.get_tail_samples(inst->processor), 0u);
    plug.SetTailSize(fw::PluginCore::kTailInfinite);
    EXPECT_EQ(inst->proc()->proc.get_tail_samples(inst->processor), 0xFFFFFFFFu);

    // Clearing the handler drops its reference, and later notifications are silently skipped.
    inst->ctrl()->ctrl.set_component_handler(inst->controller, nullptr);
    EXPECT_EQ(handler.refs.load(), 0) << "the old handler is released";
    plug.SetLatency(10);  // no handler: nothing to tell, no crash
    EXPECT_EQ(handler.calls().size(), 4u);
}

// latencyOnParam makes TestPlug change its latency when the mode point arrives during process. The
// new latency is readable at once, but the restart is not sent from the audio thread. It reaches
// the handler during the following deactivate, on the test's own thread.
TEST_F(Vst3Test, LatencyChangedDuringProcessIsToldLaterOnTheMainThread) {
    auto inst = create();
    ComponentHandler handler;
    inst->ctrl()->ctrl.set_component_handler(inst->controller, handler.obj());
    inst->setup(48000, 64);
    inst->activate(true);
    handler.clear();
    testPlugOf(*inst).latencyOnParam = 33;
    ProcessBuffers<float> b(64);
    ParamChanges changes;
    changes.add(kMode, {{10, 1.0}});
    b.data.input_params = changes.obj();
    std::thread audio([&] { inst->proc()->proc.process(inst->processor, &b.data); });
    audio.join();
    EXPECT_TRUE(handler.calls().empty()) << "no restart request from the audio thread";
    EXPECT_EQ(inst->proc()->proc.get_latency_samples(inst->processor), 33u);
    inst->activate(false);
    const auto calls = handler.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, 'r');
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
}

// Before any context, no track name is available. The adapter asks the list for "channel name"
// first and converts the UTF-16 name back to UTF-8, surrogate pair included. A list without a name
// leaves the previous one, and a null list is V3_INVALID_ARG.
TEST_F(Vst3Test, ChannelContextDeliversTheTrackName) {
    auto inst = create();
    void* listener = inst->query(fw::abi::v3_info_listener_iid);
    ASSERT_NE(listener, nullptr);
    const auto* vt = VtblOf<InfoListenerVtbl>(listener);
    auto& plug = testPlugOf(*inst);
    std::string name;
    EXPECT_FALSE(plug.GetTrackName(name));

    AttributeList named("Gesang \xE2\x99\xAA \xF0\x9D\x84\x9E");
    ASSERT_EQ(vt->listener.set_channel_context_infos(listener, named.obj()), V3_OK);
    ASSERT_FALSE(named.asked.empty());
    EXPECT_EQ(named.asked[0], "channel name");
    EXPECT_TRUE(plug.GetTrackName(name));
    EXPECT_EQ(name, "Gesang \xE2\x99\xAA \xF0\x9D\x84\x9E");

    AttributeList unnamed(nullptr);
    EXPECT_EQ(vt->listener.set_channel_context_infos(listener, unnamed.obj()), V3_OK);
    plug.GetTrackName(name);
    EXPECT_EQ(name, "Gesang \xE2\x99\xAA \xF0\x9D\x84\x9E") << "a list without a name keeps the old one";
    EXPECT_EQ(vt->listener.set_channel_context_infos(listener, nullptr), V3_INVALID_ARG);
    VtblOf<v3_funknown>(listener)->unref(listener);
}

// ---- State ----------------------------------------------------------------------------------

TEST_F(Vst3Test, StateIsTheChunkFollowedByTheBypassFlag) {
    // The saved state holds 8 bytes per plug-in parameter followed by the bypass flag as a 4-byte
    // little-endian int32.
    auto inst = create();
    auto& plug = testPlugOf(*inst);
    plug.getParam(kGain)->set(0.5);
    inst->ctrl()->ctrl.set_parameter_normalised(inst->controller, 65536, 1.0);
    MemoryStream saved;
    ASSERT_EQ(inst->comp()->comp.get_state(inst->component, saved.obj()), V3_OK);
    ASSERT_EQ(saved.bytes.size(), 8u * kNumTestParams + 4u);
    const uint8_t flag[4] = {1, 0, 0, 0};
    EXPECT_EQ(std::memcmp(saved.bytes.data() + 8 * kNumTestParams, flag, 4), 0) << "little-endian 1";

    auto restored = create();
    MemoryStream in(saved.bytes);
    // With at most 7 bytes per read, set_state must keep reading until the stream ends. The
    // restored bypass shows both in the plug-in and in the controller's value for id 65536, and
    // TestPlug records a "restore" event.
    in.maxChunk = 7;  // a stream that hands out small pieces
    ASSERT_EQ(restored->comp()->comp.set_state(restored->component, in.obj()), V3_OK);
    EXPECT_GT(in.readCalls, 4) << "read until the end";
    auto& rp = testPlugOf(*restored);
    EXPECT_DOUBLE_EQ(rp.getParam(kGain)->value(), 0.5);
    EXPECT_TRUE(rp.getBypassed()) << "the host's bypass is part of the project";
    EXPECT_DOUBLE_EQ(restored->ctrl()->ctrl.get_parameter_normalised(restored->controller, 65536), 1.0)
        << "the controller reports what the processor does";
    const auto ev = rp.events();
    EXPECT_NE(std::find(ev.begin(), ev.end(), "restore"), ev.end());
}

// The stream returns all bytes in one short read together with an error result. set_state still
// uses those bytes, so the last parameter, Locked, is restored too.
TEST_F(Vst3Test, AStreamThatReportsItsEndAsAnErrorStillRestoresEverything) {
    auto inst = create();
    testPlugOf(*inst).getParam(kGain)->set(0.5);
    testPlugOf(*inst).getParam(kLocked)->set(1);
    MemoryStream saved;
    ASSERT_EQ(inst->comp()->comp.get_state(inst->component, saved.obj()), V3_OK);
    auto restored = create();
    MemoryStream in(saved.bytes);
    in.errorOnShortRead = true;  // the one, short read delivers the whole state and an error
    ASSERT_EQ(restored->comp()->comp.set_state(restored->component, in.obj()), V3_OK);
    EXPECT_DOUBLE_EQ(testPlugOf(*restored).getParam(kGain)->value(), 0.5);
    EXPECT_DOUBLE_EQ(testPlugOf(*restored).getParam(kLocked)->value(), 1) << "the last value is kept";
}

// The flag after the chunk decides the host bypass, whatever it was before the restore; a
// state without it, or one that cannot be read, leaves the plug-in running.
TEST_F(Vst3Test, RestoredHostBypassFollowsTheFlagAfterTheChunk) {
    // Appends the int32's in-memory bytes. These match the stored little-endian layout only on a
    // little-endian machine.
    auto withFlag = [](std::vector<uint8_t> bytes, int32_t flag) {
        const auto* f = reinterpret_cast<const uint8_t*>(&flag);
        bytes.insert(bytes.end(), f, f + 4);
        return bytes;
    };
    // Zero bytes in place of every parameter's 8-byte value.
    const std::vector<uint8_t> values(8 * kNumTestParams, 0);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool bypassedBefore;
        v3_result expected;
        bool bypassedAfter;
    };
    // Any non-zero flag, such as 0x100, bypasses, so the flag is read as a whole int32. A state
    // missing the full flag succeeds but leaves bypass off. Empty or three-byte streams return
    // V3_FALSE and also leave it off.
    const Case cases[] = {
        {"flag 1 into a running instance", withFlag(values, 1), false, V3_OK, true},
        {"flag 1 into a bypassed instance", withFlag(values, 1), true, V3_OK, true},
        {"flag 0 into a bypassed instance", withFlag(values, 0), true, V3_OK, false},
        {"any other non-zero flag", withFlag(values, 0x100), false, V3_OK, true},
        {"no flag", values, true, V3_OK, false},
        {"half a flag", std::vector<uint8_t>(8 * kNumTestParams + 2, 1), true, V3_OK, false},
        {"one value, no flag", std::vector<uint8_t>(8, 0), true, V3_OK, false},
        {"empty", {}, true, V3_FALSE, false},
        {"three bytes", {1, 2, 3}, true, V3_FALSE, false},
    };
    for (const Case& c : cases) {
        auto inst = create();
        testPlugOf(*inst).setBypassed(c.bypassedBefore);
        MemoryStream in(c.bytes);
        EXPECT_EQ(inst->comp()->comp.set_state(inst->component, in.obj()), c.expected) << c.what;
        EXPECT_EQ(testPlugOf(*inst).getBypassed(), c.bypassedAfter) << c.what;
        EXPECT_EQ(inst->ctrl()->ctrl.get_parameter_normalised(inst->controller, 65536), c.bypassedAfter ? 1.0 : 0.0)
            << c.what;
    }
}

// A null stream is V3_INVALID_ARG for both state calls, and a stream whose writes fail makes
// get_state fail. The controller accepts any component state stream with V3_OK.
TEST_F(Vst3Test, StateCallsRefuseMissingAndFailingStreams) {
    auto inst = create();
    EXPECT_EQ(inst->comp()->comp.set_state(inst->component, nullptr), V3_INVALID_ARG);
    EXPECT_EQ(inst->comp()->comp.get_state(inst->component, nullptr), V3_INVALID_ARG);
    MemoryStream failing;
    failing.failWrites = true;
    EXPECT_NE(inst->comp()->comp.get_state(inst->component, failing.obj()), V3_OK);
    MemoryStream any;
    EXPECT_EQ(inst->ctrl()->ctrl.set_component_state(inst->controller, any.obj()), V3_OK);
}

// getFactory returns the same process-wide object on each call. Extra unrefs do not free it, so a
// later call still returns a working factory.
TEST(Vst3Factory, ProcessWideFactoryIsCreatedOnce) {
    v3_plugin_factory** a = fw::vst3::getFactory(testDefinition());
    v3_plugin_factory** b = fw::vst3::getFactory(testDefinition());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    const auto* vt = VtblOf<FactoryVtbl>(a);
    // Over-releasing never frees the object later calls hand out again.
    for (int i = 0; i < 5; ++i) vt->unknown.unref(a);
    v3_plugin_factory** c = fw::vst3::getFactory(testDefinition());
    EXPECT_EQ(c, a);
    EXPECT_EQ(vt->v1.num_classes(c), 1);
}

}  // namespace
