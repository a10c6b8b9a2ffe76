// The panel state of one frame: sampling the shared machine into the histories and building
// the record, with 64 live lanes and the advanced section open (its curves measured from the
// engine). The machine either stays as it is (the curves are kept) or changes every frame, as
// while a knob of the advanced section is dragged.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <memory>

#include "EditorLink.h"
#include "ParamTable.h"
#include "pmui/PanelController.h"

namespace {

// A link to a full shared machine: every registry slot is live, every parameter starts at its
// default, and there are 40 presets with preset 3 current. Each action call succeeds and does
// nothing. uiSnapshot hands out the same fixed snapshot on every frame.
class BenchLink : public pelmor::EditorLink {
public:
    BenchLink() {
        // params is public so that frames() can move one value between iterations without going
        // through the host calls.
        for (int i = 0; i < pelmor::param::kCount; ++i) params[i] = pelmor::paramDefault<double>(i);
        shared_.connected = true;
        shared_.rail = 0.8f;
        shared_.sumReference = 64.0f;
        shared_.mySlot = 5;
        for (int i = 0; i < pelmor::kRegistrySlots; ++i) {
            auto& lane = shared_.lanes[i];
            lane.live = true;
            // Loads rise by slot: slot 0 gets 0.3 and slot 10 gets 0.4. sumLoad adds up the same
            // values, so the snapshot's total agrees with its lanes.
            lane.load = 0.3f + 0.01f * static_cast<float>(i);
            shared_.sumLoad += lane.load;
            std::snprintf(lane.trackName, sizeof lane.trackName, "Track %d", i + 1);
            // Every third slot (0, 3, 6, ...) also gets a custom name, so lanes with and without
            // one are both built.
            if (i % 3 == 0) std::snprintf(lane.customName, sizeof lane.customName, "Custom name %d", i);
        }
        shared_.liveCount = pelmor::kRegistrySlots;
        for (int i = 0; i < 40; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "Preset number %d", i);
            // The first six entries carry true in the second field, which matches factoryCount of
            // 6 below.
            library_.presets.push_back({name, i < 6});
        }
        library_.current = 3;
        library_.factoryCount = 6;
        std::snprintf(names_.host, sizeof names_.host, "Lead vocal");
    }
    double params[pelmor::param::kCount] = {};

    // There is no range check here: index must lie in [0, kCount).
    double paramValue(int index) const override { return params[index]; }
    void SendParameterValueFromUI(int, double) override {}
    void BeginInformHostOfParamChange(int) override {}
    void EndInformHostOfParamChange(int) override {}
    void beginShapeCrossfade() override {}
    bool hostTakesUIThreadResize() const override { return true; }
    bool requestEditorResize(int, int) override { return true; }
    // The whole snapshot is copied on each call, so this copy is part of every timed frame.
    void uiSnapshot(pelmor::PelmorSHM::UiSnapshot& out) const override { out = shared_; }
    pelmor::EditorMachineStatus machineStatus() const override { return {true, true, true, 0, 64}; }
    pelmor::EditorTrackNames trackNames() const override { return names_; }
    const pelmor::EditorPresetSummary& presetSummary() override { return library_; }
    float inMeterDb() const override { return -18.0f; }
    float outMeterDb() const override { return -16.0f; }
    float calibrationTrim() const override { return 0.3f; }
    double sampleRate() const override { return 48000.0; }
    std::uint32_t machineSwitches() const override { return 0; }
    void flipMachineSwitches(std::uint32_t) override {}
    bool postTrackIntent(int, const pelmor::TrackState&) override { return true; }
    bool recallPreset(int) override { return true; }
    bool savePreset(const char*) override { return true; }
    bool renamePreset(int, const char*) override { return true; }
    bool deletePreset(int) override { return true; }
    bool undoStep(int) override { return true; }
    bool toggleAB() override { return true; }
    bool requestRename(const char*, bool) override { return true; }

private:
    pelmor::PelmorSHM::UiSnapshot shared_;
    pelmor::EditorTrackNames names_;
    pelmor::EditorPresetSummary library_;
};

class NoWindow : public pmui::EditorWindow {
public:
    void grabKeyboard() override {}
    void releaseKeyboard() override {}
    void beginResize(float) override {}
    void resizeDrag(float) override {}
    void endResize() override {}
    bool resizing() const override { return false; }
    double windowScaleFactor() const override { return 1.0; }
    // No NanoVG context and no fonts are offered; frames() only builds state and never draws.
    NVGcontext* nanoVg() const override { return nullptr; }
    const pmui::PanelFonts* panelFonts() const override { return nullptr; }
};

// The controller is set up once. Each iteration then times one prepareFrame into a freshly
// allocated PanelState.
void frames(benchmark::State& state, bool machineMoves) {
    BenchLink link;
    NoWindow window;
    std::atomic<pelmor::EditorLink*> plugin{&link};
    pmui::PanelController ui(plugin, window);
    // Opens the advanced section through a synthetic press. The rectangle must be registered
    // first, because the press at (5, 5) falls inside {0, 0, 10, 10}. It is cleared afterwards so
    // that no stale hit area is left.
    ui.hitMap().add(pmui::Ctrl::Advanced, {0, 0, 10, 10});
    ui.onPress(5, 5, false);
    ui.hitMap().clear();
    ui.setSelectedLane(9);  // another track viewed: its values and history
    int frame = 0;
    for (auto _ : state) {
        // Parameter 4 cycles through 2.000 to 2.999 in steps of 0.001: frame 0 gives 2.0, frame
        // 999 gives 2.999, and frame 1000 wraps back to 2.0. Consecutive frames therefore always
        // differ.
        if (machineMoves) link.params[4] = 2.0 + 0.001 * (frame++ % 1000);
        auto panel = std::make_unique<pmui::PanelState>();
        ui.prepareFrame(*panel);
        // Keeps the built lanes and curve alive so that building them is not optimised away.
        benchmark::DoNotOptimize(panel->lanes.data());
        benchmark::DoNotOptimize(panel->shapeCurve[32]);
    }
    // Checked after the loop: if the press did not open the section, the run reports an error
    // instead of a timing of the closed panel.
    if (!ui.advancedOpen()) state.SkipWithError("advanced section not open");
}

void BM_PanelStateFrame64Lanes(benchmark::State& state) { frames(state, false); }
void BM_PanelStateFrame64LanesMachineMoving(benchmark::State& state) { frames(state, true); }

// Five repetitions, with only their aggregates reported.
BENCHMARK(BM_PanelStateFrame64Lanes)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PanelStateFrame64LanesMachineMoving)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
