// Cost of the user preset file: the first read of a file (parsing every line), a read of an
// unchanged file that another library of the process already holds (a look at the file, no
// parsing), the memory 64 instances of a process hold for one file, and a merged save (lock,
// read, merge, write, two syncs). Files live in a temporary folder of the benchmark's own.
//
// Reading the figures: every instance loads the file when it is created and again after any
// instance saved; only the first library of a process pays the parse.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "PresetStore.h"

namespace {

class PresetFolder {
public:
    PresetFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "pelmor_presetbench_XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
    }
    ~PresetFolder() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    PresetFolder(const PresetFolder&) = delete;
    PresetFolder& operator=(const PresetFolder&) = delete;
    std::string file() const { return dir_ + "/presets.txt"; }

private:
    std::string dir_;
};

// Writes a file of about `bytes` bytes of presets with 24-byte names; returns the preset count.
int writePresetFile(const std::string& path, std::size_t bytes) {
    pelmor::PresetLibrary lib;
    std::string text;
    int count = 0;
    while (text.size() < bytes) {
        pelmor::Preset p;
        p.name = "Bench preset " + std::to_string(count++);
        p.name.resize(24, '.');
        p.machine.sag = static_cast<float>(count % 100) / 100.0f;
        text += pelmor::formatPresetLine(p);
    }
    lib.deserializeUser(text);
    lib.saveUserPresets(path);
    return count;
}

std::size_t heldBytes(const pelmor::PresetLibrary& lib) {
    std::size_t bytes = lib.items.size() * sizeof(pelmor::Preset);
    for (const pelmor::Preset& p : lib.items) bytes += p.name.capacity() > 15 ? p.name.capacity() + 1 : 0;
    return bytes;
}

void BM_PresetFileFirstRead(benchmark::State& state) {
    PresetFolder folder;
    const int presets = writePresetFile(folder.file(), static_cast<std::size_t>(state.range(0)) << 10);
    for (auto _ : state) {
        pelmor::PresetLibrary lib;  // no store held: every load parses
        benchmark::DoNotOptimize(lib.loadUserPresets(folder.file()));
    }
    state.counters["presets"] = presets;
    state.SetBytesProcessed(state.iterations() * (state.range(0) << 10));
}
BENCHMARK(BM_PresetFileFirstRead)->Arg(64)->Arg(1024)->Arg(4095)->Unit(benchmark::kMillisecond);

void BM_PresetFileSharedRead(benchmark::State& state) {
    PresetFolder folder;
    const int presets = writePresetFile(folder.file(), static_cast<std::size_t>(state.range(0)) << 10);
    const std::shared_ptr<pelmor::PresetStore> held = pelmor::PresetStore::forPath(folder.file());
    pelmor::PresetLibrary first;
    first.loadUserPresets(folder.file());
    for (auto _ : state) {
        pelmor::PresetLibrary lib;
        benchmark::DoNotOptimize(lib.loadUserPresets(folder.file()));
    }
    state.counters["presets"] = presets;
}
BENCHMARK(BM_PresetFileSharedRead)->Arg(64)->Arg(4095)->Unit(benchmark::kMicrosecond);

// 64 instances of one process load the largest file read: the bytes their lists hold together,
// counted once per distinct list, per instance.
void BM_PresetFile64InstancesMemory(benchmark::State& state) {
    PresetFolder folder;
    writePresetFile(folder.file(), (std::size_t{4} << 20) - 4096);
    const std::shared_ptr<pelmor::PresetStore> held = pelmor::PresetStore::forPath(folder.file());
    double perInstance = 0;
    for (auto _ : state) {
        std::vector<pelmor::PresetLibrary> libs(64);
        for (pelmor::PresetLibrary& lib : libs) lib.loadUserPresets(folder.file());
        std::set<const pelmor::Preset*> distinct;
        std::size_t bytes = 0;
        for (const pelmor::PresetLibrary& lib : libs) {
            if (distinct.insert(&lib.items[0]).second) bytes += heldBytes(lib);
        }
        perInstance = static_cast<double>(bytes) / 64.0;
        benchmark::DoNotOptimize(libs.data());
    }
    state.counters["bytes_per_instance"] = perInstance;
}
BENCHMARK(BM_PresetFile64InstancesMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PresetMergedSave(benchmark::State& state) {
    PresetFolder folder;
    writePresetFile(folder.file(), static_cast<std::size_t>(state.range(0)) << 10);
    pelmor::PresetLibrary lib;
    lib.loadUserPresets(folder.file());
    int n = 0;
    for (auto _ : state) {
        bool written = false;
        pelmor::PresetEdit edit{pelmor::PresetEdit::Kind::Save, "Saved " + std::to_string(n++ % 8), {}, {}};
        benchmark::DoNotOptimize(lib.commitEdits(folder.file(), {edit}, written));
    }
}
BENCHMARK(BM_PresetMergedSave)->Arg(4)->Arg(1024)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
