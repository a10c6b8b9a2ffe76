/*
 * Stands in for the editor's link to the plug-in in GUI tests. It keeps eighteen parameter values
 * the UI can set and a word of machine switch bits, and it records the size and count of resize
 * requests. Host notifications do nothing, and every preset, undo, rename and track action returns
 * false. Status, meters, trim and sample rate return fixed values. Tests drive the editor, then
 * read the public counters.
 */
#pragma once
// A plug-in for the editor window's tests: parameters at their defaults, an empty machine, and
// a record of the editor sizes asked for.

#include <atomic>

#include "EditorLink.h"

namespace guitest {

class FakeEditorLink final : public pelmor::EditorLink {
public:
    // Indexes outside 0..17 read as 0.0, and writes to them are dropped, so a bad index never
    // touches the array.
    double paramValue(int index) const override { return (index >= 0 && index < 18) ? values_[index] : 0.0; }
    void SendParameterValueFromUI(int index, double normalized) override {
        if (index >= 0 && index < 18) values_[index] = normalized;
    }
    void BeginInformHostOfParamChange(int) override {}
    void EndInformHostOfParamChange(int) override {}
    void beginShapeCrossfade() override {}
    bool hostTakesUIThreadResize() const override { return true; }
    // Each call counts once and always reports success. The fields are atomic so one thread can
    // read them while another writes.
    bool requestEditorResize(int width, int height) override {
        lastWidth.store(width);
        lastHeight.store(height);
        resizeRequests.fetch_add(1);
        return true;
    }
    void uiSnapshot(pelmor::PelmorSHM::UiSnapshot&) const override {}
    pelmor::EditorMachineStatus machineStatus() const override { return {}; }
    pelmor::EditorTrackNames trackNames() const override { return {}; }
    const pelmor::EditorPresetSummary& presetSummary() override { return presets_; }
    float inMeterDb() const override { return -60.0F; }
    float outMeterDb() const override { return -60.0F; }
    float calibrationTrim() const override { return 0.0F; }
    double sampleRate() const override { return 48000.0; }
    std::uint32_t machineSwitches() const override { return switches_.load(); }
    // XOR toggles the given bits: flipping 0b101 on 0b001 gives 0b100, and flipping the same bits
    // twice restores the value.
    void flipMachineSwitches(std::uint32_t bits) override { switches_.fetch_xor(bits); }
    bool postTrackIntent(int, const pelmor::TrackState&) override { return false; }
    bool recallPreset(int) override { return false; }
    bool savePreset(const char*) override { return false; }
    bool renamePreset(int, const char*) override { return false; }
    bool deletePreset(int) override { return false; }
    bool undoStep(int) override { return false; }
    bool toggleAB() override { return false; }
    bool requestRename(const char*, bool) override { return false; }

    std::atomic<int> lastWidth{0};
    std::atomic<int> lastHeight{0};
    std::atomic<int> resizeRequests{0};

private:
    // Zero-initialised, so paramValue returns 0.0 until the UI sends a value.
    double values_[18] = {};
    std::atomic<std::uint32_t> switches_{0};
    pelmor::EditorPresetSummary presets_;
};

}  // namespace guitest
