// Pelmor as the two host formats present it, driven through the C interfaces in-process.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Params.h"
#include "Pelmor.h"
#include "PelmorConfig.h"
#include "clap/ClapEntry.h"
#include "clap/ClapPlugin.h"
#include "support/FakeClapHost.h"
#include "support/FakeVst3Host.h"
#include "vst3/Vst3Factory.h"
#include "vst3/Vst3Plugin.h"

namespace {

using namespace fwtest;

// One row per parameter as both formats should report it: min, max and def are plain values,
// stepped is checked against the CLAP stepped flag, and vst3Steps against the VST3 step_count,
// which is 0 for continuous parameters.
struct ParamExpect {
    const char* name;
    double min, max, def;
    bool automatable;
    bool stepped;
    int vst3Steps;
};

// The row index is the parameter id: both formats are checked for id == index, so the rows must
// stay in the order of the ids in Params.h. Match and Delta are the only rows that are not
// automatable.
const ParamExpect kParams[kNumParams] = {
    {"Character", 0, 5, 3, true, true, 5}, {"Sag", 0, 1, 0.55, true, false, 0},
    {"Drift", 0, 1, 0.06, true, false, 0}, {"Bias", 0, 1, 0.05, true, false, 0},
    {"Knee", 1, 14, 4.5, true, false, 0},  {"Tilt", -6, 6, 0, true, false, 0},
    {"HPF", 16, 400, 16, true, false, 0},  {"Bump", 0, 3, 0, true, false, 0},
    {"Narrow", 0, 6, 3, true, false, 0},   {"Quality", 0, 2, 1, true, true, 2},
    {"Drive", 0, 2, 1, true, false, 0},    {"Mix", 0, 1, 1, true, false, 0},
    {"Out", -12, 12, 0, true, false, 0},   {"Anchor", 0, 1, 0, true, true, 1},
    {"Bypass", 0, 1, 0, true, true, 1},    {"Match", 0, 1, 1, false, true, 1},
    {"Delta", 0, 1, 0, false, true, 1},    {"Machine Drive", 0, 2, 1, true, false, 0},
};

class PelmorVst3 : public ::testing::Test {
protected:
    // Each test gets its own factory, and TearDown drops that reference again with unref.
    void SetUp() override { factory_ = fw::vst3::createFactory(pelmorDefinition()); }
    void TearDown() override { VtblOf<FactoryVtbl>(factory_)->unknown.unref(factory_); }
    const FactoryVtbl* f() const { return VtblOf<FactoryVtbl>(factory_); }
    // Builds one instance through the host's path: class id from the config, create_instance for
    // the component interface, then initialize with no host context. EXPECT_EQ is used because
    // gtest's ASSERT macros cannot be used in a function that returns a value.
    std::unique_ptr<Vst3Instance> create() {
        v3_tuid cid;
        fw::vst3::classId(pelmorConfig(), cid);
        void* obj = nullptr;
        EXPECT_EQ(f()->v1.create_instance(factory_, cid, v3_component_iid, &obj), V3_OK);
        auto inst = std::make_unique<Vst3Instance>(obj);
        inst->comp()->base.initialize(inst->component, nullptr);
        return inst;
    }
    // Reaches the core behind the host pointer: the component pointer is read as an InterfaceSlot
    // whose owner holds the core, then cast to Pelmor.
    static Pelmor& pelmorOf(const Vst3Instance& inst) {
        return static_cast<Pelmor&>(*static_cast<fw::vst3::InterfaceSlot*>(inst.component)->owner->core());
    }
    v3_plugin_factory** factory_ = nullptr;
};

// Every field a host reads from the factory and its single class, including the class id compared
// byte for byte.
TEST_F(PelmorVst3, FactoryAndClassIdentity) {
    v3_factory_info fi{};
    ASSERT_EQ(f()->v1.get_factory_info(factory_, &fi), V3_OK);
    EXPECT_STREQ(fi.vendor, "Orvotone");
    EXPECT_STREQ(fi.url, "");
    EXPECT_STREQ(fi.email, "");
    EXPECT_EQ(fi.flags, 16);
    EXPECT_EQ(f()->v1.num_classes(factory_), 1);
    v3_class_info_2 ci{};
    ASSERT_EQ(f()->v2.get_class_info_2(factory_, 0, &ci), V3_OK);
    const uint8_t cid[16] = {0xF2, 0xAE, 0xE7, 0x0D, 0x00, 0xDE, 0x4F, 0x4E,
                             0x4F, 0x72, 0x76, 0x6F, 0x4F, 0x76, 0x70, 0x6C};
    EXPECT_EQ(std::memcmp(ci.class_id, cid, 16), 0);
    EXPECT_EQ(ci.cardinality, 2147483647);
    EXPECT_STREQ(ci.category, "Audio Module Class");
    EXPECT_STREQ(ci.name, "Pelmor");
    EXPECT_EQ(ci.class_flags, 2u);
    EXPECT_STREQ(ci.sub_categories, "Fx|Distortion");
    EXPECT_STREQ(ci.vendor, "Orvotone");
    EXPECT_STREQ(ci.version, "1.0.2");
    EXPECT_STREQ(ci.sdk_version, "VST 3.8.1");
    v3_class_info_3 c3{};
    // The UTF-16 class name from the third factory interface, converted over at most 64 units.
    ASSERT_EQ(f()->v3.get_class_info_utf16(factory_, 0, &c3), V3_OK);
    EXPECT_EQ(fw::utf16ToUtf8(c3.name, 64), "Pelmor");
}

TEST_F(PelmorVst3, ParametersAsTheHostSeesThem) {
    auto inst = create();
    // The 18 plugin parameters plus one extra for the host's bypass.
    ASSERT_EQ(inst->ctrl()->ctrl.get_parameter_count(inst->controller), 19);
    for (int i = 0; i < kNumParams; ++i) {
        const ParamExpect& e = kParams[i];
        v3_param_info info{};
        ASSERT_EQ(inst->ctrl()->ctrl.get_parameter_info(inst->controller, i, &info), V3_OK);
        EXPECT_EQ(info.param_id, static_cast<v3_param_id>(i));
        EXPECT_EQ(fromStr128(info.title), e.name);
        EXPECT_EQ((info.flags & V3_PARAM_CAN_AUTOMATE) != 0, e.automatable) << e.name;
        EXPECT_EQ(info.step_count, e.vst3Steps) << e.name;
        // The default is checked by converting the reported normalised default back to plain, so
        // the normalisation round trip is exercised too.
        EXPECT_DOUBLE_EQ(
            inst->ctrl()->ctrl.normalised_parameter_to_plain(inst->controller, i, info.default_normalised_value), e.def)
            << e.name;
    }
    // The extra parameter at index 18 carries id 65536, a single step (two states) and exactly the
    // automate, bypass and list flags.
    v3_param_info bypass{};
    ASSERT_EQ(inst->ctrl()->ctrl.get_parameter_info(inst->controller, 18, &bypass), V3_OK);
    EXPECT_EQ(bypass.param_id, 65536u);
    EXPECT_EQ(fromStr128(bypass.title), "Bypass");
    EXPECT_EQ(bypass.step_count, 1);
    EXPECT_EQ(bypass.flags, V3_PARAM_CAN_AUTOMATE | V3_PARAM_IS_BYPASS | V3_PARAM_IS_LIST);

    struct TextCase {
        v3_param_id id;
        double normalized;
        const char* text;
    };
    // Normalised values map linearly onto the plain range. Character 0.6 × 5 = 3 shows "reel", and
    // Quality 0.5 × 2 = 1 shows "x4". HPF at 0 is its minimum of 16 Hz, and Sag on its 0..1 range
    // shows the value itself.
    for (const TextCase& t :
         {TextCase{kParamCharacter, 0.6, "reel"}, TextCase{kParamQuality, 0.5, "x4"}, TextCase{kParamMatch, 1.0, "on"},
          TextCase{kParamHpf, 0.0, "16 Hz"}, TextCase{kParamSag, 0.55, "0.55"}, TextCase{65536, 0.0, "off"}}) {
        v3_str_128 s{};
        ASSERT_EQ(inst->ctrl()->ctrl.get_parameter_string_for_value(inst->controller, t.id, t.normalized, s), V3_OK);
        EXPECT_EQ(fromStr128(s), t.text);
    }
    // CLAP reports the same tail value.
    EXPECT_EQ(inst->proc()->proc.get_tail_samples(inst->processor), 0xFFFFFFFFu);
    // Construction prepares the machine at 48 kHz: the drift line's 52 samples plus 9.
    EXPECT_EQ(inst->proc()->proc.get_latency_samples(inst->processor), 61u);
}

// With the track's own Bypass on and Match off, the output is the input delayed by the
// reported latency; with Bypass off the machine changes the sound and stays finite.
template <class S>
void bypassAndProcess(Vst3Instance& inst, Pelmor& plug, int32_t sampleSize, int frames) {
    ASSERT_EQ(inst.setup(44100, 512, sampleSize), V3_OK);
    ASSERT_EQ(inst.activate(true), V3_OK);
    const int latency = static_cast<int>(inst.proc()->proc.get_latency_samples(inst.processor));
    // The latency follows the sample rate: 58 samples here, against 61 at 48 kHz.
    ASSERT_EQ(latency, 58) << "44.1 kHz";
    // Input and output buffers for both channels in sample type S, filled below with two sines of
    // different frequency and level.
    ProcessBuffers<S> b(frames);
    for (int i = 0; i < frames; ++i) {
        b.in[0][i] = S(std::sin(0.05 * i));
        b.in[1][i] = S(-0.3 * std::sin(0.07 * i));
    }
    // Bypass and Match are set on the core directly, not through the host, before the block is
    // processed.
    plug.getParam(kParamBypass)->set(1);
    plug.getParam(kParamMatch)->set(0);
    ASSERT_EQ(inst.proc()->proc.process(inst.processor, &b.data), V3_OK);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < frames; ++i)
            ASSERT_EQ(b.out[c][i], i >= latency ? b.in[c][i - latency] : S(0)) << c << ":" << i;

    // Bypass off and Drive at its maximum of 2, with OnParamChange for it, before the same input
    // is processed again.
    plug.getParam(kParamBypass)->set(0);
    plug.getParam(kParamDrive)->set(2);
    plug.OnParamChange(kParamDrive);
    ASSERT_EQ(inst.proc()->proc.process(inst.processor, &b.data), V3_OK);
    // The largest absolute deviation from the delayed input, taken only from the first sample past
    // the latency onward.
    double differs = 0;
    for (int c = 0; c < 2; ++c)
        for (int i = latency; i < frames; ++i) {
            ASSERT_TRUE(std::isfinite(static_cast<double>(b.out[c][i])));
            differs = std::max(differs, std::fabs(static_cast<double>(b.out[c][i]) - b.in[c][i - latency]));
        }
    EXPECT_GT(differs, 0.01) << "the machine shapes the signal";
}

// The same check at 32 and 64 bit, on a fresh instance each time.
TEST_F(PelmorVst3, BypassedAudioIsTheDelayedInputAt32And64Bit) {
    auto a = create();
    bypassAndProcess<float>(*a, pelmorOf(*a), V3_SAMPLE_32, 512);
    auto b = create();
    bypassAndProcess<double>(*b, pelmorOf(*b), V3_SAMPLE_64, 512);
    auto c = create();
    // A 1500-frame block is longer than the 512 frames given to setup.
    bypassAndProcess<float>(*c, pelmorOf(*c), V3_SAMPLE_32, 1500);  // longer than the prepared block
}

// The component state holds the plugin's chunk followed by a 4-byte host bypass flag: 320 bytes
// against the 316 that CLAP saves.
TEST_F(PelmorVst3, StateRoundTripKeepsHostBypass) {
    auto a = create();
    pelmorOf(*a).getParam(kParamSag)->set(0.31);
    pelmorOf(*a).getParam(kParamCharacter)->set(1);
    // The host bypass is set through the controller at id 65536, not on the core.
    a->ctrl()->ctrl.set_parameter_normalised(a->controller, 65536, 1.0);
    MemoryStream saved;
    ASSERT_EQ(a->comp()->comp.get_state(a->component, saved.obj()), V3_OK);
    ASSERT_EQ(saved.bytes.size(), 320u) << "the chunk and the 4-byte bypass flag";
    // The first byte of the bypass flag, which is 1 when the bypass is on.
    EXPECT_EQ(saved.bytes[316], 1);

    auto b = create();
    MemoryStream in(saved.bytes);
    ASSERT_EQ(b->comp()->comp.set_state(b->component, in.obj()), V3_OK);
    EXPECT_DOUBLE_EQ(pelmorOf(*b).getParam(kParamSag)->value(), 0.31);
    // Character at plain 1 shows "valve" after the restore.
    EXPECT_EQ(pelmorOf(*b).getParam(kParamCharacter)->getDisplay(), "valve");
    EXPECT_TRUE(pelmorOf(*b).getBypassed());
    EXPECT_EQ(b->ctrl()->ctrl.get_parameter_normalised(b->controller, 65536), 1.0);
}

TEST_F(PelmorVst3, ChannelNameReachesTheInstance) {
    auto inst = create();
    // The channel-context listener is taken by interface id, and the reference from that query is
    // released once the attribute list is handed over.
    void* listener = inst->query(kInfoListenerIid);
    ASSERT_NE(listener, nullptr);
    AttributeList list("Lead Vox");
    VtblOf<InfoListenerVtbl>(listener)->listener.set_channel_context_infos(listener, list.obj());
    VtblOf<v3_funknown>(listener)->unref(listener);
    // The name is read only after an idle pass.
    pelmorOf(*inst).OnIdle();
    EXPECT_STREQ(pelmorOf(*inst).machineLink().names().host, "Lead Vox");
}

class PelmorClap : public ::testing::Test {
protected:
    // Each test initialises the CLAP entry with a plugin path. TearDown destroys every plugin it
    // created before deinitialising the entry.
    void SetUp() override { ASSERT_TRUE(fw::clap::entryInit(pelmorDefinition(), "/x/Pelmor.clap")); }
    void TearDown() override {
        for (auto* p : plugins_) p->destroy(p);
        fw::clap::entryDeinit();
    }
    const clap_plugin_factory_t* f() const {
        return static_cast<const clap_plugin_factory_t*>(fw::clap::entryGetFactory(CLAP_PLUGIN_FACTORY_ID));
    }
    // Plugins are tracked and initialised only when creation succeeds. An unknown id returns null
    // without being tracked.
    const clap_plugin_t* create(FakeClapHost& host) {
        const clap_plugin_t* p = f()->create_plugin(f(), host.host(), "com.Orvotone.Pelmor");
        if (p) {
            plugins_.push_back(p);
            p->init(p);
        }
        return p;
    }
    // The core is reached through plugin_data, read as a ClapPlugin.
    static Pelmor& pelmorOf(const clap_plugin_t* p) {
        return static_cast<Pelmor&>(*static_cast<fw::clap::ClapPlugin*>(p->plugin_data)->core());
    }
    std::vector<const clap_plugin_t*> plugins_;
};

TEST_F(PelmorClap, DescriptorAndFeatures) {
    ASSERT_EQ(f()->get_plugin_count(f()), 1u);
    const clap_plugin_descriptor_t* d = f()->get_plugin_descriptor(f(), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->clap_version.major, 1u);
    EXPECT_EQ(d->clap_version.minor, 2u);
    EXPECT_EQ(d->clap_version.revision, 10u);
    EXPECT_STREQ(d->id, "com.Orvotone.Pelmor");
    EXPECT_STREQ(d->name, "Pelmor");
    EXPECT_STREQ(d->vendor, "Orvotone");
    EXPECT_STREQ(d->url, "");
    EXPECT_STREQ(d->manual_url, "");
    EXPECT_STREQ(d->support_url, "");
    EXPECT_STREQ(d->version, "1.0.2");
    EXPECT_STREQ(d->description, "One shared analog machine across every track");
    std::vector<std::string> features;
    // The features array ends at a null pointer. The loop's local f hides the member f() only
    // inside the loop.
    for (const char* const* f = d->features; *f; ++f) features.emplace_back(*f);
    EXPECT_EQ(features, (std::vector<std::string>{"audio-effect", "distortion", "utility"}));
    EXPECT_EQ(f()->get_plugin_descriptor(f(), 1), nullptr);
    FakeClapHost host;
    // Matching the plugin id is exact: an id missing its last character finds nothing.
    EXPECT_EQ(f()->create_plugin(f(), host.host(), "com.Orvotone.Pelmo"), nullptr);
}

TEST_F(PelmorClap, ParametersExtensionsAndPassThrough) {
    FakeClapHost host;
    const clap_plugin_t* p = create(host);
    ASSERT_NE(p, nullptr);
    const auto* params = static_cast<const clap_plugin_params_t*>(p->get_extension(p, CLAP_EXT_PARAMS));
    // CLAP has no host bypass parameter, so there are 18 parameters, one per kParams row.
    ASSERT_EQ(params->count(p), 18u);
    for (uint32_t i = 0; i < 18; ++i) {
        const ParamExpect& e = kParams[i];
        clap_param_info_t info{};
        ASSERT_TRUE(params->get_info(p, i, &info));
        EXPECT_EQ(info.id, i);
        EXPECT_STREQ(info.name, e.name);
        // CLAP reports plain values, so min, max and default compare exactly against the table.
        EXPECT_EQ(info.min_value, e.min);
        EXPECT_EQ(info.max_value, e.max);
        EXPECT_EQ(info.default_value, e.def);
        EXPECT_EQ((info.flags & CLAP_PARAM_IS_AUTOMATABLE) != 0, e.automatable) << e.name;
        EXPECT_EQ((info.flags & CLAP_PARAM_IS_STEPPED) != 0, e.stepped) << e.name;
        EXPECT_EQ(info.flags & CLAP_PARAM_IS_BYPASS, 0u) << "no host bypass in CLAP";
    }
    // The editor: X11, embedded windows only, at the stored size.
    const auto* gui = static_cast<const clap_plugin_gui_t*>(p->get_extension(p, "clap.gui"));
    ASSERT_NE(gui, nullptr);
    // The second argument asks about floating windows. Only the embedded X11 window is accepted.
    EXPECT_TRUE(gui->is_api_supported(p, "x11", false));
    EXPECT_FALSE(gui->is_api_supported(p, "x11", true));
    EXPECT_FALSE(gui->is_api_supported(p, "wayland", false));
    uint32_t guiWidth = 0;
    uint32_t guiHeight = 0;
    ASSERT_TRUE(gui->create(p, "x11", false));
    ASSERT_TRUE(gui->get_size(p, &guiWidth, &guiHeight));
    EXPECT_EQ(guiWidth, 960u);
    EXPECT_EQ(guiHeight, 600u);
    gui->destroy(p);
    EXPECT_NE(p->get_extension(p, "clap.state"), nullptr);
    const auto* tail = static_cast<const fw::clap::clap_plugin_tail_t*>(p->get_extension(p, "clap.tail"));
    EXPECT_EQ(tail->get(p), 0xFFFFFFFFu);
    // The fake host is asked for its track once, during init, and the name it supplies reaches the
    // core.
    EXPECT_EQ(host.trackInfoGets.load(), 1) << "asked for the track at init";
    EXPECT_EQ(pelmorOf(p).hostTrackName(), "Drums");

    // Activation at 48 kHz with 1 to 256 frames; the block below is 700 frames.
    ASSERT_TRUE(p->activate(p, 48000, 1, 256));
    ClapBuffers b(700);
    for (uint32_t i = 0; i < 700; ++i) {
        b.in[0][i] = static_cast<float>(std::sin(0.03 * i));
        b.in[1][i] = static_cast<float>(0.25 * std::cos(0.05 * i));
    }
    InputEvents in;
    // Events carry a parameter, a value and a sample time. Bypass and Match apply from sample 0,
    // and Sag changes at sample 300.
    in.addValue(kParamBypass, 1, 0);
    in.addValue(kParamMatch, 0, 0);
    in.addValue(kParamSag, 0.8, 300);
    b.process.in_events = in.list();
    ASSERT_EQ(p->process(p, &b.process), CLAP_PROCESS_CONTINUE);
    // Bypassed without level match: the input delayed by the latency.
    for (int c = 0; c < 2; ++c)
        for (uint32_t i = 0; i < 700; ++i) ASSERT_EQ(b.out[c][i], i >= 61 ? b.in[c][i - 61] : 0.0f) << c << ":" << i;
    EXPECT_DOUBLE_EQ(pelmorOf(p).getParam(kParamSag)->value(), 0.8);
    p->deactivate(p);
}

// CLAP saves only the 316-byte chunk, with no host bypass flag, and a second instance loads it.
TEST_F(PelmorClap, StateRoundTripIsTheChunkOnly) {
    FakeClapHost host;
    const clap_plugin_t* a = create(host);
    pelmorOf(a).getParam(kParamKnee)->set(12);
    const auto* state = static_cast<const clap_plugin_state_t*>(a->get_extension(a, CLAP_EXT_STATE));
    OutStream out;
    ASSERT_TRUE(state->save(a, out.stream()));
    EXPECT_EQ(out.bytes.size(), 316u);
    const clap_plugin_t* b = create(host);
    InStream in(out.bytes);
    ASSERT_TRUE(state->load(b, in.stream()));
    EXPECT_DOUBLE_EQ(pelmorOf(b).getParam(kParamKnee)->value(), 12);
}

}  // namespace
