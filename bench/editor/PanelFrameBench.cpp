// The CPU cost of one editor frame: building the panel state, drawing the panel into it and
// NanoVG's end of frame, on a headless context (no GL, so the GPU's part is left out). The goal
// is well under 1 ms at the design size with 16 instances on the machine.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>

#include "EditorLink.h"
#include "ParamTable.h"
#include "pmui/HeadlessContext.h"
#include "pmui/Hints.h"
#include "pmui/Panel.h"
#include "pmui/PanelController.h"
#include "pmui/PanelState.h"

namespace {

// A plug-in instance on a machine of `lanes` live tracks, with every parameter at its default.
class BenchLink final : public pelmor::EditorLink {
public:
    explicit BenchLink(int lanes) : lanes_(lanes) {
        for (int i = 0; i < pelmor::param::kCount; ++i) params_[i] = pelmor::paramDefault<double>(i);
        for (int i = 0; i < 12; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "Preset %d", i + 1);
            summary_.presets.push_back({name, i < 6});
        }
        summary_.current = 0;
        summary_.factoryCount = 6;
    }

    double paramValue(int index) const override {
        return index >= 0 && index < pelmor::param::kCount ? params_[index] : 0.0;
    }
    void SendParameterValueFromUI(int, double) override {}
    void BeginInformHostOfParamChange(int) override {}
    void EndInformHostOfParamChange(int) override {}
    void beginShapeCrossfade() override {}
    bool hostTakesUIThreadResize() const override { return true; }
    bool requestEditorResize(int, int) override { return false; }

    // A machine under load whose rail wanders, so every frame has a new history value.
    void uiSnapshot(pelmor::PelmorSHM::UiSnapshot& out) const override {
        ++frame_;
        out.connected = true;
        out.rail = 0.7f + 0.25f * std::sin(static_cast<float>(frame_) * 0.05f);
        out.liveCount = lanes_;
        out.mySlot = 0;
        out.sumReference = static_cast<float>(lanes_);
        out.sumLoad = 0;
        for (int i = 0; i < lanes_ && i < pelmor::kRegistrySlots; ++i) {
            pelmor::PelmorSHM::UiLane& l = out.lanes[i];
            l.live = true;
            l.id = static_cast<std::uint64_t>(i + 1);
            l.load = 0.3f + 0.05f * static_cast<float>(i % 7);
            l.reference = 1;
            l.anchor = i % 5 == 4;
            std::snprintf(l.trackName, sizeof l.trackName, "Track %d", i + 1);
            out.sumLoad += l.load;
        }
    }
    pelmor::EditorMachineStatus machineStatus() const override {
        pelmor::EditorMachineStatus s;
        s.connected = true;
        s.canUndo = true;
        s.instanceCount = lanes_;
        return s;
    }
    pelmor::EditorTrackNames trackNames() const override {
        pelmor::EditorTrackNames n;
        std::snprintf(n.shown, sizeof n.shown, "Track 1");
        std::snprintf(n.host, sizeof n.host, "Track 1");
        return n;
    }
    const pelmor::EditorPresetSummary& presetSummary() override { return summary_; }
    float inMeterDb() const override { return -12; }
    float outMeterDb() const override { return -10; }
    float calibrationTrim() const override { return 0.2f; }
    double sampleRate() const override { return 48000; }
    std::uint32_t machineSwitches() const override { return 0; }
    void flipMachineSwitches(std::uint32_t) override {}
    bool postTrackIntent(int, const pelmor::TrackState&) override { return false; }
    bool recallPreset(int) override { return true; }
    bool savePreset(const char*) override { return true; }
    bool renamePreset(int, const char*) override { return true; }
    bool deletePreset(int) override { return true; }
    bool undoStep(int) override { return true; }
    bool toggleAB() override { return true; }
    bool requestRename(const char*, bool) override { return true; }

private:
    int lanes_;
    double params_[pelmor::param::kCount] = {};
    pelmor::EditorPresetSummary summary_;
    mutable long frame_ = 0;
};

// The headless canvas stands in for the window: text is measured with its fonts.
class BenchWindow final : public pmui::EditorWindow {
public:
    explicit BenchWindow(pmui::HeadlessCanvas& c) : canvas_(c) {}
    void grabKeyboard() override {}
    void releaseKeyboard() override {}
    void beginResize(float) override {}
    void resizeDrag(float) override {}
    void endResize() override {}
    bool resizing() const override { return false; }
    double windowScaleFactor() const override { return 1; }
    NVGcontext* nanoVg() const override { return canvas_.vg(); }
    const pmui::PanelFonts* panelFonts() const override { return &canvas_.fonts(); }

private:
    pmui::HeadlessCanvas& canvas_;
};

void runFrames(benchmark::State& st, int lanes, bool advanced) {
    pmui::HeadlessCanvas canvas;
    BenchLink link(lanes);
    std::atomic<pelmor::EditorLink*> plugin{&link};
    BenchWindow window(canvas);
    pmui::PanelController ui(plugin, window);
    ui.setHintFunction(&pmui::controlHint);
    ui.setViewTransform(1, 0, 0);

    auto frame = [&](bool openAdvanced) {
        pmui::PanelState state;
        ui.sampleShared();
        ui.buildState(state);
        if (openAdvanced && !state.advancedOpen) state.advancedOpen = true;  // the section is drawn either way
        canvas.beginFrame();
        pmui::drawPanel(canvas.vg(), canvas.fonts(), state, 960, 600, &ui.hitMap());
        canvas.endFrame();
        return state.lanes.size();
    };
    // Fill the histories first, as a panel open for a while has them.
    for (int i = 0; i < 1100; ++i) frame(false);
    if (advanced) ui.onPress(898, 95, false);  // the Advanced button

    std::size_t shown = 0;
    for (auto _ : st) shown = frame(advanced);
    st.counters["lanes"] = static_cast<double>(shown);
}

void BM_PanelFrame(benchmark::State& st) { runFrames(st, 16, false); }
void BM_PanelFrameAdvanced(benchmark::State& st) { runFrames(st, 16, true); }
void BM_PanelFrame64Lanes(benchmark::State& st) { runFrames(st, 64, false); }

}  // namespace

BENCHMARK(BM_PanelFrame)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PanelFrameAdvanced)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PanelFrame64Lanes)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
