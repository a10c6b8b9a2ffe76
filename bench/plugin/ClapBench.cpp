// Cost of the built CLAP plug-in as a host pays it: Pelmor.clap loaded with dlopen through its
// `clap_entry`, one instance activated at 48 kHz with 512-frame blocks, and `process` called on
// 32-bit float stereo buffers, per quality (set through a parameter event in the first block).
// Everything the plug-in does per block counts: the host adapter, the parameter and switch
// handling, the engine, the meters. The counter "time_per_frame" is the CPU time per stereo
// frame.
//
// The module comes from PELMOR_CLAP (default: the one this build made). Each instance joins a
// registry of its own (removed at the end) and reads presets from an empty temporary
// configuration folder. With PELMOR_BENCH_FRAMES set, every run processes exactly
// that many frames (rounded down to whole blocks), as the engine benchmark does.

#include <benchmark/benchmark.h>
#include <clap/entry.h>
#include <clap/events.h>
#include <clap/ext/params.h>
#include <clap/host.h>
#include <clap/plugin-factory.h>
#include <clap/plugin.h>
#include <clap/process.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "FrameBudget.h"
#include "FreshRegistry.h"

#ifndef PELMOR_CLAP_FILE
#define PELMOR_CLAP_FILE "Pelmor.clap"
#endif

namespace {

constexpr int kBlock = 512;
constexpr double kRate = 48000.0;
constexpr clap_id kQualityParam = 9;

const void* hostExtension(const clap_host_t*, const char*) { return nullptr; }
void hostRequest(const clap_host_t*) {}

const clap_host_t kHost = {CLAP_VERSION_INIT, nullptr,      "pelmor-clap-bench", "Pelmor",    "", "1",
                           &hostExtension,    &hostRequest, &hostRequest,        &hostRequest};

// One parameter event, delivered with the first block.
struct OneEvent {
    clap_event_param_value_t event{};
    bool pending = false;
    static uint32_t size(const clap_input_events_t* list) {
        return static_cast<const OneEvent*>(list->ctx)->pending ? 1u : 0u;
    }
    static const clap_event_header_t* get(const clap_input_events_t* list, uint32_t) {
        return &static_cast<const OneEvent*>(list->ctx)->event.header;
    }
};

bool dropEvent(const clap_output_events_t*, const clap_event_header_t*) { return true; }

// The module, loaded once for the whole run.
struct Module {
    void* handle = nullptr;
    const clap_plugin_entry_t* entry = nullptr;
    const clap_plugin_factory_t* factory = nullptr;
    std::string error;

    Module() {
        const char* path = std::getenv("PELMOR_CLAP");
        if (path == nullptr || *path == '\0') path = PELMOR_CLAP_FILE;
        handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            error = std::string("cannot load ") + path;
            return;
        }
        entry = static_cast<const clap_plugin_entry_t*>(dlsym(handle, "clap_entry"));
        if (entry == nullptr || !entry->init(path)) {
            error = "no usable clap_entry";
            entry = nullptr;
            return;
        }
        factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
        if (factory == nullptr || factory->get_plugin_count(factory) < 1) error = "no plug-in in the factory";
    }
    ~Module() {
        if (entry != nullptr) entry->deinit();
        if (handle != nullptr) dlclose(handle);
    }
};

// A configuration folder of the benchmark's own for the whole process.
struct PrivateConfig {
    std::filesystem::path config;
    PrivateConfig() {
        char folder[] = "/tmp/pelmor-clapbench-XXXXXX";
        if (mkdtemp(folder) != nullptr) {
            config = folder;
            setenv("XDG_CONFIG_HOME", folder, 1);
        }
    }
    ~PrivateConfig() {
        std::error_code ec;
        if (!config.empty()) std::filesystem::remove_all(config, ec);
    }
};

void BM_ClapProcess(benchmark::State& state, const Module& module) {
    if (!module.error.empty()) {
        state.SkipWithError(module.error.c_str());
        return;
    }
    FreshRegistry registry("pelmor_clapbench");
    const clap_plugin_descriptor_t* desc = module.factory->get_plugin_descriptor(module.factory, 0);
    const clap_plugin_t* plugin = module.factory->create_plugin(module.factory, &kHost, desc->id);
    if (plugin == nullptr || !plugin->init(plugin)) {
        state.SkipWithError("the plug-in did not start");
        return;
    }
    if (!plugin->activate(plugin, kRate, kBlock, kBlock) || !plugin->start_processing(plugin)) {
        plugin->destroy(plugin);
        state.SkipWithError("the plug-in did not activate");
        return;
    }

    const int loop = 48000;
    std::vector<float> srcL(loop), srcR(loop);
    for (int i = 0; i < loop; ++i) {
        const double t = i / kRate;
        srcL[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 110 * t) + 0.2 * std::sin(2 * M_PI * 1375 * t) +
                                     0.05 * std::sin(i * 1.3));
        srcR[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 165 * t) + 0.2 * std::sin(2 * M_PI * 2750 * t) +
                                     0.05 * std::cos(i * 0.7));
    }
    std::vector<float> inL(kBlock), inR(kBlock), outL(kBlock), outR(kBlock);
    float* ins[] = {inL.data(), inR.data()};
    float* outs[] = {outL.data(), outR.data()};
    clap_audio_buffer_t in{ins, nullptr, 2, 0, 0};
    clap_audio_buffer_t out{outs, nullptr, 2, 0, 0};

    OneEvent quality;
    quality.event.header = {sizeof(clap_event_param_value_t), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    quality.event.param_id = kQualityParam;
    quality.event.note_id = -1;
    quality.event.port_index = -1;
    quality.event.channel = -1;
    quality.event.key = -1;
    quality.event.value = static_cast<double>(state.range(0));
    quality.pending = true;
    const clap_input_events_t inEvents{&quality, &OneEvent::size, &OneEvent::get};
    const clap_output_events_t outEvents{nullptr, &dropEvent};

    clap_process_t process{};
    process.steady_time = 0;
    process.frames_count = kBlock;
    process.audio_inputs = &in;
    process.audio_outputs = &out;
    process.audio_inputs_count = 1;
    process.audio_outputs_count = 1;
    process.in_events = &inEvents;
    process.out_events = &outEvents;

    int at = 0;
    // The quality change settles before timing starts.
    plugin->process(plugin, &process);
    quality.pending = false;
    double applied = -1.0;
    const auto* params = static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
    if (params == nullptr || !params->get_value(plugin, kQualityParam, &applied) ||
        applied != static_cast<double>(state.range(0))) {
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
        plugin->destroy(plugin);
        state.SkipWithError("the quality did not take");
        return;
    }
    for (auto _ : state) {
        for (int i = 0; i < kBlock; ++i) {
            inL[i] = srcL[(at + i) % loop];
            inR[i] = srcR[(at + i) % loop];
        }
        plugin->process(plugin, &process);
        benchmark::DoNotOptimize(outL.data());
        benchmark::DoNotOptimize(outR.data());
        at = (at + kBlock) % loop;
        process.steady_time += kBlock;
    }
    if (!params->get_value(plugin, kQualityParam, &applied) || applied != static_cast<double>(state.range(0)))
        state.SkipWithError("the quality moved while timing");
    state.SetItemsProcessed(state.iterations() * kBlock);
    state.counters["time_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    plugin->destroy(plugin);
}

}  // namespace

// Arg = quality: 0 = x1, 1 = x4, 2 = x8.
int main(int argc, char** argv) {
    PrivateConfig config;
    Module module;
    auto* b =
        benchmark::RegisterBenchmark("BM_ClapProcess", [&module](benchmark::State& st) { BM_ClapProcess(st, module); });
    b->Arg(0)->Arg(1)->Arg(2)->ArgName("quality");
    setFrameBudget(b, kBlock);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
