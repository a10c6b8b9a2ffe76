// Per-block cost of the host-format layer around a trivial plug-in: conversion between the
// host's float buffers and doubles, block splitting at parameter changes, event handling.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "clap/ClapEntry.h"
#include "support/FakeClapHost.h"
#include "support/FakeVst3Host.h"
#include "support/TestPlugin.h"
#include "vst3/Vst3Factory.h"

namespace {

using namespace fwtest;

// factory is initialised before the constructor body runs, because the body creates the instance
// from it. The destructor releases the instance before unreferencing the factory.
struct Vst3Fixture {
    v3_plugin_factory** factory = fw::vst3::createFactory(testDefinition());
    std::unique_ptr<Vst3Instance> inst;
    // sampleSize selects 32- or 64-bit processing. frames is the block size passed to setup at 48
    // kHz.
    explicit Vst3Fixture(int32_t sampleSize, int frames) {
        v3_tuid cid;
        fw::vst3::classId(testConfig(), cid);
        void* obj = nullptr;
        VtblOf<FactoryVtbl>(factory)->v1.create_instance(factory, cid, v3_component_iid, &obj);
        inst = std::make_unique<Vst3Instance>(obj);
        inst->comp()->base.initialize(inst->component, nullptr);
        inst->setup(48000, frames, sampleSize);
        inst->activate(true);
    }
    ~Vst3Fixture() {
        inst.reset();
        VtblOf<FactoryVtbl>(factory)->unknown.unref(factory);
    }
};

template <class S>
void BM_Vst3Process(benchmark::State& state) {
    const int frames = static_cast<int>(state.range(0));
    // points is the number of gain changes inside each block; 0 means no parameter changes are
    // attached.
    const int points = static_cast<int>(state.range(1));
    Vst3Fixture f(std::is_same_v<S, double> ? V3_SAMPLE_64 : V3_SAMPLE_32, frames);
    ProcessBuffers<S> b(frames);
    for (auto& ch : b.in)
        for (int i = 0; i < frames; ++i) ch[static_cast<size_t>(i)] = S(std::sin(0.01 * i));
    ParamChanges changes;
    if (points > 0) {
        std::vector<ParamChanges::Point> pts;
        // Points are spread evenly across the block. With 256 frames and 8 points they fall at
        // offsets 0, 32, ..., 224, alternating 0.6 and 0.4, so the block is split at each one.
        for (int i = 0; i < points; ++i) pts.push_back({i * frames / points, (i % 2) ? 0.4 : 0.6});
        changes.add(kGain, pts);
        b.data.input_params = changes.obj();
    }
    // Every iteration reprocesses the same input and the same changes.
    for (auto _ : state) {
        f.inst->proc()->proc.process(f.inst->processor, &b.data);
        benchmark::DoNotOptimize(b.out[0][0]);
    }
    state.SetItemsProcessed(state.iterations() * frames);
}
// Args are {frames, points}.
BENCHMARK(BM_Vst3Process<float>)->Args({256, 0})->Args({256, 8})->Args({4096, 0});
BENCHMARK(BM_Vst3Process<double>)->Args({256, 0})->Args({4096, 0});

// The whole CLAP lifecycle runs inside the benchmark: entry init, plugin creation, init, and
// activation at 48 kHz with block sizes from 1 to frames. Teardown runs in reverse order, and
// entryDeinit comes last.
void BM_ClapProcess(benchmark::State& state) {
    const uint32_t frames = static_cast<uint32_t>(state.range(0));
    const int events = static_cast<int>(state.range(1));
    fw::clap::entryInit(testDefinition(), "/bench");
    const auto* factory = static_cast<const clap_plugin_factory_t*>(fw::clap::entryGetFactory(CLAP_PLUGIN_FACTORY_ID));
    FakeClapHost host;
    const clap_plugin_t* p = factory->create_plugin(factory, host.host(), "org.test.plug");
    p->init(p);
    p->activate(p, 48000, 1, frames);
    ClapBuffers b(frames);
    InputEvents in;
    for (int i = 0; i < events; ++i)
        in.addValue(kGain, (i % 2) ? 0.8 : 1.2, static_cast<uint32_t>(i) * frames / static_cast<uint32_t>(events));
    OutputEvents out;
    b.process.in_events = in.list();
    b.process.out_events = out.list();
    for (auto _ : state) {
        p->process(p, &b.process);
        benchmark::DoNotOptimize(b.out[0][0]);
    }
    // Items are frames, so throughput reads as samples per second.
    state.SetItemsProcessed(state.iterations() * frames);
    p->deactivate(p);
    p->destroy(p);
    fw::clap::entryDeinit();
}
BENCHMARK(BM_ClapProcess)->Args({256, 0})->Args({256, 8})->Args({4096, 0});

}  // namespace

BENCHMARK_MAIN();
