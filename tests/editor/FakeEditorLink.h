/*
 * A scripted plug-in and window for driving a PanelController without a host. The test writes the
 * public fields (parameters, snapshot, status, names, preset library, switches), and the
 * EditorLink overrides read them back. Each call that acts appends one text line to `calls` in
 * call order, so a test can compare the whole sequence or just `last()`. Preset, undo, A/B and
 * rename requests go through `queued`, which refuses them while `queueAccepts` is false. EditorRig
 * declares the link, the window and the atomic plugin pointer before the controller, so all three
 * are built before the controller's constructor receives them.
 */
#pragma once
// Test doubles for the editor: a plug-in behind EditorLink that keeps parameters, names, the
// preset library and a snapshot of the shared machine, and records every call the editor
// makes; and a window that records focus and resize requests.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "EditorLink.h"
#include "pmui/PanelController.h"

namespace pmui::test {

// Parameter values in plain units, one per index; the constructor copies them into `params`, so
// every fake starts from the same state.
inline constexpr double kParamDefaults[18] = {3, 0.55, 0.06, 0.05, 4.5, 0, 16, 0, 3, 1, 1, 1, 0, 0, 0, 1, 0, 1};

class FakeEditorLink : public pelmor::EditorLink {
public:
    FakeEditorLink() {
        for (int i = 0; i < 18; ++i) params[i] = kParamDefaults[i];
    }

    // ---- What the test sets --------------------------------------------------------------
    double params[18];
    // Copied out by `uiSnapshot` only while `connected` is true; `liveLane` sets that flag.
    pelmor::PelmorSHM::UiSnapshot shared;  // what uiSnapshot hands out (lanes as set)
    pelmor::EditorMachineStatus status;
    pelmor::EditorTrackNames names;
    pelmor::EditorPresetSummary library;
    std::uint32_t switches = 0;
    // While false, every queued request returns false and adds no line to `calls`.
    bool queueAccepts = true;  // the idle thread's queue has room
    double rate = 48000.0;

    // ---- What the editor did -------------------------------------------------------------
    std::vector<std::string> calls;  // one line per call that acts, in order
    // One posted track change, kept beside its "intent N" line so tests can inspect the state that
    // was sent.
    struct Intent {
        int slot;
        pelmor::TrackState state;
    };
    std::vector<Intent> intents;

    // Makes `slot` a live lane with the given track values.
    pelmor::PelmorSHM::UiLane& liveLane(int slot, float load = 0.25f) {
        shared.connected = true;
        auto& lane = shared.lanes[slot];
        lane.live = true;
        lane.id = 100 + static_cast<std::uint64_t>(slot);
        lane.load = load;
        ++shared.liveCount;
        return lane;
    }
    // Replaces the whole library, and adds one to generation on each call, so even an identical
    // list counts as a new library.
    void setPresets(std::vector<std::string> presetNames, int current, int factoryCount = 0) {
        library.presets.clear();
        for (auto& n : presetNames) library.presets.push_back({n, false});
        library.current = current;
        library.factoryCount = factoryCount;
        ++library.generation;
    }
    // snprintf truncates names that are too long for the fixed buffers; with no custom name,
    // hasCustom is false and custom is set to an empty string.
    void setName(const char* host, const char* custom = nullptr) {
        std::snprintf(names.host, sizeof names.host, "%s", host);
        names.hasCustom = custom != nullptr;
        std::snprintf(names.custom, sizeof names.custom, "%s", custom != nullptr ? custom : "");
    }
    std::string last() const { return calls.empty() ? std::string() : calls.back(); }
    void clearCalls() {
        calls.clear();
        intents.clear();
    }

    // ---- EditorLink ----------------------------------------------------------------------
    double paramValue(int index) const override { return index >= 0 && index < 18 ? params[index] : 0.0; }
    // Turns the normalized value into plain units with that index's range: index 6 at 0.5 becomes
    // 16 + 0.5 × (400 − 16) = 208. The logged value is the normalized one, printed with %.6g, e.g.
    // "set 6 0.5".
    void SendParameterValueFromUI(int index, double normalized) override {
        static constexpr double kMin[18] = {0, 0, 0, 0, 1, -6, 16, 0, 0, 0, 0, 0, -12, 0, 0, 0, 0, 0};
        static constexpr double kMax[18] = {5, 1, 1, 1, 14, 6, 400, 3, 6, 2, 2, 1, 12, 1, 1, 1, 1, 2};
        params[index] = kMin[index] + normalized * (kMax[index] - kMin[index]);
        char line[64];
        std::snprintf(line, sizeof line, "set %d %.6g", index, normalized);
        calls.emplace_back(line);
    }
    void BeginInformHostOfParamChange(int index) override { calls.push_back("begin " + std::to_string(index)); }
    void EndInformHostOfParamChange(int index) override { calls.push_back("end " + std::to_string(index)); }
    void beginShapeCrossfade() override { calls.emplace_back("crossfade"); }
    bool hostTakesUIThreadResize() const override { return true; }
    bool requestEditorResize(int width, int height) override {
        calls.push_back("resize " + std::to_string(width) + "x" + std::to_string(height));
        return true;
    }
    // While disconnected, `out` is left exactly as the caller passed it.
    void uiSnapshot(pelmor::PelmorSHM::UiSnapshot& out) const override {
        if (shared.connected) out = shared;
    }
    pelmor::EditorMachineStatus machineStatus() const override { return status; }
    pelmor::EditorTrackNames trackNames() const override { return names; }
    const pelmor::EditorPresetSummary& presetSummary() override { return library; }
    float inMeterDb() const override { return -12.0f; }
    float outMeterDb() const override { return -9.0f; }
    float calibrationTrim() const override { return 0.4f; }
    double sampleRate() const override { return rate; }
    std::uint32_t machineSwitches() const override { return switches; }
    // XOR toggles the given bits, so flipping the same bits twice restores the switches.
    void flipMachineSwitches(std::uint32_t bits) override {
        switches ^= bits;
        calls.push_back("flip " + std::to_string(bits));
    }
    bool postTrackIntent(int slot, const pelmor::TrackState& state) override {
        intents.push_back({slot, state});
        calls.push_back("intent " + std::to_string(slot));
        return true;
    }
    bool recallPreset(int index) override { return queued("recall " + std::to_string(index)); }
    bool savePreset(const char* name) override { return queued(std::string("save ") + name); }
    bool renamePreset(int index, const char* name) override {
        return queued("rename " + std::to_string(index) + " " + name);
    }
    bool deletePreset(int index) override { return queued("delete " + std::to_string(index)); }
    bool undoStep(int direction) override { return queued("undo " + std::to_string(direction)); }
    bool toggleAB() override { return queued("ab"); }
    bool requestRename(const char* name, bool custom) override {
        return queued(std::string("name ") + (custom ? "custom " : "host ") + name);
    }

private:
    // Shared by all queued requests: a refused request leaves no trace in calls.
    bool queued(std::string line) {
        if (!queueAccepts) return false;
        calls.push_back(std::move(line));
        return true;
    }
};

// Records keyboard grabs and releases, the x positions of resize drags, and whether a resize is in
// progress.
class FakeWindow : public pmui::EditorWindow {
public:
    int grabs = 0;
    int releases = 0;
    bool resizingNow = false;
    std::vector<float> resizeXs;
    double factor = 1.0;
    bool hasContext = false;
    float charWidth = 10.0f;  // every byte measures this wide while hasContext

    void grabKeyboard() override { ++grabs; }
    void releaseKeyboard() override { ++releases; }
    // Starting a resize records its x as well, so resizeXs holds the start point followed by every
    // drag point.
    void beginResize(float x) override {
        resizingNow = true;
        resizeXs.push_back(x);
    }
    void resizeDrag(float x) override { resizeXs.push_back(x); }
    void endResize() override { resizingNow = false; }
    bool resizing() const override { return resizingNow; }
    double windowScaleFactor() const override { return factor; }
    NVGcontext* nanoVg() const override {
        // Any non-null value: the fake measures widths itself and never draws.
        return hasContext ? reinterpret_cast<NVGcontext*>(const_cast<FakeWindow*>(this)) : nullptr;
    }
    // Non-null only while hasContext, like nanoVg; the pointer is this object, not a real font
    // set.
    const pmui::PanelFonts* panelFonts() const override {
        return hasContext ? reinterpret_cast<const pmui::PanelFonts*>(this) : nullptr;
    }
    // Width grows with the byte count, not the character count: 5 bytes measure 50 at the default
    // charWidth.
    float trackNameWidth(const char* /*s*/, int bytes) const override { return charWidth * static_cast<float>(bytes); }
};

// A controller over the fakes.
struct EditorRig {
    // The declaration order matters: link, window and plugin are constructed before ui, which
    // takes them in its constructor.
    FakeEditorLink link;
    FakeWindow window;
    std::atomic<pelmor::EditorLink*> plugin{&link};
    pmui::PanelController ui{plugin, window};
};

}  // namespace pmui::test
