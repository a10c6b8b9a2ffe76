// The audio path allocates nothing once prepared: every allocation made by the thread that
// runs the process calls is counted while a long run of blocks goes through both formats.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "AllocationCount.h"
#include "Params.h"
#include "Pelmor.h"
#include "PelmorConfig.h"
#include "clap/ClapEntry.h"
#include "clap/ClapPlugin.h"
#include "support/FakeClapHost.h"
#include "support/FakeVst3Host.h"
#include "vst3/Vst3Factory.h"

namespace {

using namespace fwtest;

// Guards the other tests: allocating and freeing a vector while a counter lives must show at least
// the vector object and its storage.
TEST(AudioPathAllocations, TheCounterSeesAllocations) {
    rtcheck::AllocationCount count;
    auto* v = new std::vector<int>(100);
    delete v;
    EXPECT_GE(count.value(), 2) << "without this the other tests would prove nothing";
}

TEST(AudioPathAllocations, Vst3ProcessRunAllocatesNothing) {
    v3_plugin_factory** factory = fw::vst3::createFactory(pelmorDefinition());
    const auto* fvt = VtblOf<FactoryVtbl>(factory);
    v3_tuid cid;
    fw::vst3::classId(pelmorConfig(), cid);
    void* comp = nullptr;
    ASSERT_EQ(fvt->v1.create_instance(factory, cid, v3_component_iid, &comp), V3_OK);
    {
        Vst3Instance inst(comp);
        inst.comp()->base.initialize(inst.component, nullptr);
        ComponentHandler handler;
        inst.ctrl()->ctrl.set_component_handler(inst.controller, handler.obj());
        ASSERT_EQ(inst.setup(48000, 256, V3_SAMPLE_32), V3_OK);
        ASSERT_EQ(inst.activate(true), V3_OK);

        // Everything a host hands in is built before counting starts.
        ProcessBuffers<float> f32(256);
        ProcessBuffers<float> longBlock(1000);  // split inside
        ProcessBuffers<double> f64(256);
        // Zero frames and no buses, only parameter input, like a flush call from a host.
        v3_process_data flush{};
        for (auto& ch : f32.in)
            for (size_t i = 0; i < ch.size(); ++i) ch[i] = static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
        ParamChanges changes;
        changes.add(kParamSag, {{0, 0.2}, {64, 0.4}, {200, 0.6}});
        changes.add(kParamCharacter, {{100, 0.8}});
        changes.add(kParamOut, {{10, 0.5}});
        ParamChanges bypassOn, bypassOff;
        // A single point at offset 0 sets the value for the whole block.
        bypassOn.add(65536, {{0, 1.0}});
        bypassOff.add(65536, {{0, 0.0}});
        v3_process_context ctx{};
        ctx.state = V3_PROCESS_CTX_PLAYING | V3_PROCESS_CTX_TEMPO_VALID;
        ctx.bpm = 120;
        f32.data.ctx = &ctx;
        f32.data.input_params = changes.obj();
        f64.data.input_params = changes.obj();
        flush.input_params = changes.obj();

        // Counts from here to the end of its scope, after instance, buffers and lists already
        // exist.
        rtcheck::AllocationCount count;
        for (int block = 0; block < 3000; ++block) {
            ctx.project_time_in_samples = block * 256;
            inst.proc()->proc.process(inst.processor, &f32.data);
            f64.data.symbolic_sample_size = V3_SAMPLE_64;
            inst.proc()->proc.process(inst.processor, &f64.data);
            // Every 100th block adds a 1000-frame block beyond the 256 set up, a parameter-only
            // call, and bypass switched on and off across long blocks.
            if (block % 100 == 0) {
                inst.proc()->proc.process(inst.processor, &longBlock.data);
                inst.proc()->proc.process(inst.processor, &flush);
                longBlock.data.input_params = bypassOn.obj();
                inst.proc()->proc.process(inst.processor, &longBlock.data);
                longBlock.data.input_params = bypassOff.obj();
                inst.proc()->proc.process(inst.processor, &longBlock.data);
                // Cleared so the next long block runs without parameter input.
                longBlock.data.input_params = nullptr;
            }
        }
        EXPECT_EQ(count.value(), 0);
    }
    // Released after the instance's scope has closed, so the instance is gone first.
    fvt->unknown.unref(factory);
}

TEST(AudioPathAllocations, ClapProcessRunWithEventsAndGesturesAllocatesNothing) {
    ASSERT_TRUE(fw::clap::entryInit(pelmorDefinition(), "/x"));
    const auto* f = static_cast<const clap_plugin_factory_t*>(fw::clap::entryGetFactory(CLAP_PLUGIN_FACTORY_ID));
    FakeClapHost host;
    const clap_plugin_t* p = f->create_plugin(f, host.host(), "com.Orvotone.Pelmor");
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->init(p));
    ASSERT_TRUE(p->activate(p, 44100, 1, 512));
    auto& plug = static_cast<Pelmor&>(*static_cast<fw::clap::ClapPlugin*>(p->plugin_data)->core());

    ClapBuffers b(512);
    ClapBuffers mono(300, 1, 2);
    InputEvents in;
    in.addValue(kParamDrive, 1.5, 0);
    in.addValue(kParamKnee, 8, 128);
    in.addValue(kParamQuality, 2, 300);
    in.addValue(kParamKnee, 9, 511);
    OutputEvents out;
    // Capacity and storage are reserved up front so that accepting output events does not allocate
    // during the counted calls.
    out.capacity = 100000;
    out.events.reserve(100000);
    clap_event_transport_t transport{};
    transport.flags = CLAP_TRANSPORT_IS_PLAYING | CLAP_TRANSPORT_HAS_SECONDS_TIMELINE;
    b.process.in_events = in.list();
    b.process.out_events = out.list();
    b.process.transport = &transport;
    mono.process.out_events = out.list();
    const auto* params = static_cast<const clap_plugin_params_t*>(p->get_extension(p, CLAP_EXT_PARAMS));

    long allocations = 0;
    for (int block = 0; block < 3000; ++block) {
        if (block % 50 == 0) {  // an editor gesture, queued outside the audio thread
            plug.BeginInformHostOfParamChange(kParamMix);
            plug.InformHostOfParamChange(kParamMix, 0.5);
            plug.EndInformHostOfParamChange(kParamMix);
        }
        // A fresh counter for each block leaves out the gesture calls above, which run outside
        // process.
        rtcheck::AllocationCount count;
        // Moves the timeline forward one hundredth of a second per block.
        transport.song_pos_seconds = static_cast<clap_sectime>(block) * CLAP_SECTIME_FACTOR / 100;
        p->process(p, &b.process);
        p->process(p, &mono.process);
        // Every 70th block also flushes the same input events through the params extension.
        if (block % 70 == 0) params->flush(p, in.list(), out.list());
        allocations += count.value();
    }
    EXPECT_EQ(allocations, 0);
    // Gestures come at blocks 0, 50, ..., 2950, which makes 60, and each yields three events.
    EXPECT_EQ(out.events.size(), 3u * 60u) << "every gesture reached the host";
    p->deactivate(p);
    p->destroy(p);
    fw::clap::entryDeinit();
}

}  // namespace
