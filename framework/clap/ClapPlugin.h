/*
 * Adapts one PluginCore to the CLAP C interface through static callbacks that take the host's
 * clap_plugin_t pointer and reach this instance's state. One static extension table per CLAP
 * feature is shared by all instances. The core talks back to the host through the HostBridge
 * overrides. Edits reported that way become OutEvent records in a fixed-size lock-free ring, which
 * waits until drainOutEvents writes it to a host output event list during process or a params
 * flush.
 */
#pragma once

#include <atomic>

#include "clap/ClapAbi.h"
#include "clap/ClapGui.h"
#include "core/EventRing.h"
#include "core/PluginCore.h"

namespace fw::clap {

// One CLAP plug-in instance driving one PluginCore.
class ClapPlugin final : public HostBridge {
public:
    // Creates the instance (through MakePlug); null when the plug-in could not be made.
    static const clap_plugin_t* create(const PluginDefinition& definition, const clap_plugin_descriptor_t* descriptor,
                                       const clap_host_t* host);

    // HostBridge
    void beginEdit(int paramIdx) override;
    void performEdit(int paramIdx, double normalized) override;
    void endEdit(int paramIdx) override;
    void latencyChanged(int samples) override;
    bool requestEditorResize(int width, int height) override;
    bool requestMainThreadCallback() override;
    bool getHostTrackInfo(TrackInfo& info) override;
    // Always returns false and leaves the string untouched, so no track name is offered through
    // this call.
    bool GetTrackName(std::string&) override { return false; }

    PluginCore* core() const { return core_; }
    // For the GUI extension (host's main thread).
    static PluginCore* coreOf(const clap_plugin_t* plugin) { return from(plugin)->core_; }
    static ClapGui::State& guiState(const clap_plugin_t* plugin) { return from(plugin)->gui_; }

    // Gesture and value events waiting for the next process or flush.
    static constexpr size_t kOutEventCapacity = 4096;
    // State streams are read in blocks of this size.
    static constexpr int kStateBlock = 256;

    struct AudioPortsConfig {
        clap_id id;
        const char* name;
        uint32_t inChannels;
        uint32_t outChannels;
    };
    // currentConfig reads this array at position configIndex_; each id here equals its position, 0
    // to 2.
    static constexpr AudioPortsConfig kConfigs[] = {
        {0, "Stereo", 2, 2},
        {1, "Mono to Stereo", 1, 2},
        {2, "Mono", 1, 1},
    };

private:
    // Private, so instances are made only through create.
    ClapPlugin(const clap_plugin_descriptor_t* descriptor, const clap_host_t* host);
    ~ClapPlugin() override;

    static ClapPlugin* from(const clap_plugin_t* plugin);

    // clap_plugin
    static bool init(const clap_plugin_t* plugin);
    static void destroy(const clap_plugin_t* plugin);
    static bool activate(const clap_plugin_t* plugin, double sampleRate, uint32_t minFrames, uint32_t maxFrames);
    static void deactivate(const clap_plugin_t* plugin);
    static bool startProcessing(const clap_plugin_t* plugin);
    static void stopProcessing(const clap_plugin_t* plugin);
    static void reset(const clap_plugin_t* plugin);
    static clap_process_status process(const clap_plugin_t* plugin, const clap_process_t* process);
    static const void* getExtension(const clap_plugin_t* plugin, const char* id);
    static void OnMainThread(const clap_plugin_t* plugin);
    // audio ports
    static uint32_t audioPortsCount(const clap_plugin_t* plugin, bool isInput);
    static bool audioPortsGet(const clap_plugin_t* plugin, uint32_t index, bool isInput, clap_audio_port_info_t* info);
    // audio ports configuration
    static uint32_t configCount(const clap_plugin_t* plugin);
    static bool configGet(const clap_plugin_t* plugin, uint32_t index, clap_audio_ports_config_t* config);
    static bool configSelect(const clap_plugin_t* plugin, clap_id configId);
    // latency, tail, render
    static uint32_t latencyGet(const clap_plugin_t* plugin);
    static uint32_t tailGet(const clap_plugin_t* plugin);
    static bool renderHasHardRealtimeRequirement(const clap_plugin_t* plugin);
    static bool renderSet(const clap_plugin_t* plugin, int32_t mode);
    // state
    static bool stateSave(const clap_plugin_t* plugin, const clap_ostream_t* stream);
    static bool stateLoad(const clap_plugin_t* plugin, const clap_istream_t* stream);
    // params
    static uint32_t paramsCount(const clap_plugin_t* plugin);
    static bool paramsGetInfo(const clap_plugin_t* plugin, uint32_t index, clap_param_info_t* info);
    static bool paramsGetValue(const clap_plugin_t* plugin, clap_id id, double* value);
    static bool paramsValueToText(const clap_plugin_t* plugin, clap_id id, double value, char* out, uint32_t size);
    static bool paramsTextToValue(const clap_plugin_t* plugin, clap_id id, const char* text, double* value);
    static void paramsFlush(const clap_plugin_t* plugin, const clap_input_events_t* in,
                            const clap_output_events_t* out);
    // track info
    static void trackInfoChanged(const clap_plugin_t* plugin);

    // Each table is shared by every instance; its function pointers take the clap_plugin_t pointer
    // to tell instances apart.
    static const clap_plugin_audio_ports_t kAudioPorts;
    static const clap_plugin_audio_ports_config_t kAudioPortsConfig;
    static const clap_plugin_latency_t kLatency;
    static const clap_plugin_tail_t kTail;
    static const clap_plugin_render_t kRender;
    static const clap_plugin_state_t kState;
    static const clap_plugin_params_t kParams;
    static const clap_plugin_track_info_t kTrackInfo;

    // Default-initialised because every ring cell default-constructs one before any push.
    struct OutEvent {
        uint16_t type = 0;  // CLAP_EVENT_PARAM_GESTURE_BEGIN / _END / CLAP_EVENT_PARAM_VALUE
        clap_id paramId = 0;
        // The normalized value passed to performEdit; zero for the gesture types.
        double value = 0.0;
    };

    // Pushes onto outEvents_; when all 4096 cells hold undelivered events, the push fails instead
    // of blocking.
    void queueOutEvent(uint16_t type, int paramIdx, double normalized);
    // Consumer side of the ring; only one thread may consume at a time, which EventRing's
    // tryLockConsumer can enforce.
    void drainOutEvents(const clap_output_events_t* out);
    // Applies one input event if it is a parameter value for us; returns whether it was.
    bool applyInputEvent(const clap_event_header_t* header, int sampleOffset);
    Param* paramForId(clap_id id) const;
    // Indexes kConfigs without a bounds check, so configIndex_ must stay below 3.
    const AudioPortsConfig& currentConfig() const { return kConfigs[configIndex_]; }

    clap_plugin_t plugin_;
    // Fixed at construction; never reseated.
    const clap_host_t* const host_;
    PluginCore* core_ = nullptr;

    // Host extensions, looked up at init.
    const clap_host_latency_t* hostLatency_ = nullptr;
    const clap_host_params_t* hostParams_ = nullptr;
    const clap_host_gui_t* hostGui_ = nullptr;
    // Atomic so that callbacks running on other threads read a consistent flag.
    std::atomic<bool> initialized_{false};
    std::atomic<bool> active_{false};
    size_t configIndex_ = 0;

    ClapGui::State gui_;

    // Storage is held inline, so each instance carries all 4096 cells.
    EventRing<OutEvent, kOutEventCapacity> outEvents_;
};

}  // namespace fw::clap
