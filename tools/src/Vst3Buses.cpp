/*
 * Reads a VST3 component's audio and event bus layout into Json, and sets the channel layout on
 * bus 0 in each direction. Both functions call the plug-in through the component's vtable.
 * arrangeMainBuses also uses the audio processor of the same plug-in and sets arrangements before
 * it activates the two main buses.
 */
#include "Vst3Buses.h"

#include <vector>

#include "Utf.h"
#include "Util.h"
#include "Vst3Com.h"
#include "Vst3Extensions.h"

namespace phost::vst3 {

void describeBuses(v3_component** component, Json& out) {
    auto* comp = &vt<v3_component_cpp>(component)->comp;
    // Runs for inputs, then for outputs, so out gets four keys: audio_inputs, event_inputs,
    // audio_outputs and event_outputs. Event buses are reported only as a count.
    for (int dir : {V3_INPUT, V3_OUTPUT}) {
        Json buses = Json::array();
        const int32_t n = comp->get_bus_count(component, V3_AUDIO, dir);
        for (int32_t i = 0; i < n; ++i) {
            v3_bus_info info{};
            // A bus whose info cannot be read is left out, so array positions need not match bus
            // indices.
            if (comp->get_bus_info(component, V3_AUDIO, dir, i, &info) != V3_OK) continue;
            Json b = Json::object();
            b.set("name", fw::utf16ToUtf8(info.bus_name, 128));
            b.set("channels", info.channel_count);
            b.set("bus_type", info.bus_type == V3_MAIN ? "main" : "aux");
            b.set("flags", info.flags);
            buses.push(b);
        }
        out.set(dir == V3_INPUT ? "audio_inputs" : "audio_outputs", buses);
        out.set(dir == V3_INPUT ? "event_inputs" : "event_outputs", comp->get_bus_count(component, V3_EVENT, dir));
    }
}

bool arrangeMainBuses(v3_component** component, v3_audio_processor** processor, int numIn, int numOut,
                      std::string& error) {
    auto* comp = &vt<v3_component_cpp>(component)->comp;
    auto* proc = &vt<v3_audio_processor_cpp>(processor)->proc;
    const int32_t nInBuses = comp->get_bus_count(component, V3_AUDIO, V3_INPUT);
    const int32_t nOutBuses = comp->get_bus_count(component, V3_AUDIO, V3_OUTPUT);
    if (nInBuses < 1 || nOutBuses < 1) {
        error = fmt("the plug-in has %d audio input and %d audio output buses; an effect needs one of each", nInBuses,
                    nOutBuses);
        return false;
    }
    // Only exactly 1 channel gives mono; 2, 6 or any other count asks for stereo.
    auto arrangement = [](int ch) { return ch == 1 ? fw::abi::kSpeakerArrMono : fw::abi::kSpeakerArrStereo; };
    std::vector<v3_speaker_arrangement> ins(static_cast<size_t>(nInBuses), fw::abi::kSpeakerArrStereo);
    std::vector<v3_speaker_arrangement> outs(static_cast<size_t>(nOutBuses), fw::abi::kSpeakerArrStereo);
    ins[0] = arrangement(numIn);
    outs[0] = arrangement(numOut);
    if (proc->set_bus_arrangements(processor, ins.data(), nInBuses, outs.data(), nOutBuses) != V3_OK) {
        // When set_bus_arrangements fails, the current layout of bus 0 in each direction is read
        // back. If it already equals the request (e.g. a stereo-only plug-in asked for 2-2), the
        // call still succeeds.
        v3_speaker_arrangement gotIn = 0, gotOut = 0;
        proc->get_bus_arrangement(processor, V3_INPUT, 0, &gotIn);
        proc->get_bus_arrangement(processor, V3_OUTPUT, 0, &gotOut);
        if (gotIn != ins[0] || gotOut != outs[0]) {
            error = fmt("the plug-in refused the %d-%d channel layout", numIn, numOut);
            return false;
        }
    }
    // Only bus 0 of each direction is activated here; extra buses are left as the plug-in has
    // them.
    comp->activate_bus(component, V3_AUDIO, V3_INPUT, 0, true);
    comp->activate_bus(component, V3_AUDIO, V3_OUTPUT, 0, true);
    return true;
}

}  // namespace phost::vst3
