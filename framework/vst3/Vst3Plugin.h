#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>
#include <string>

#include "core/EventRing.h"
#include "core/PluginCore.h"
#include "vst3/Vst3Abi.h"

namespace fw::vst3 {

class Vst3Plugin;
class Vst3View;

// One interface of the plug-in object: what the host holds is a pointer to `vtbl`.
struct InterfaceSlot {
    const void* vtbl;
    Vst3Plugin* owner;
};

// The single-component VST3 object: component, audio processor and edit controller in one,
// plus the process-context requirements, unit information (no program lists) and the
// channel-context listener. Drives one PluginCore.
class Vst3Plugin final : public HostBridge {
public:
    // Creates an instance and answers `iid` on it; V3_OK and *obj set, or an error and null.
    static v3_result create(const PluginDefinition& definition, const v3_tuid iid, void** obj);

    // HostBridge
    void beginEdit(int paramIdx) override;
    void performEdit(int paramIdx, double normalized) override;
    void endEdit(int paramIdx) override;
    void latencyChanged(int samples) override;
    bool requestEditorResize(int width, int height) override;
    bool requestMainThreadCallback() override { return false; }
    bool getHostTrackInfo(TrackInfo&) override { return false; }
    bool GetTrackName(std::string& name) override;

    PluginCore* core() const { return core_; }

    // ---- The editor's view (Vst3View) ----------------------------------------------------------
    void retain() { refCount_.fetch_add(1, std::memory_order_relaxed); }
    void drop() { release(&component_); }
    // Host's UI thread. With viaTimer, calls towards the host made on other threads (gestures,
    // edits and restarts from the editor's thread or the idle thread, resize requests) are
    // queued from now on, never waiting, and drainUiCalls delivers them in order; without, they
    // go to the host from the calling thread.
    void viewAttached(Vst3View* view, bool viaTimer);
    // Host's UI thread: delivers what is still queued and goes back to direct calls.
    void viewRemoved();
    // Host's UI thread: delivers the queued calls in order, then a restart the audio thread
    // deferred.
    void drainUiCalls();
    struct UiCall {
        enum Kind : int32_t { Begin, Perform, End, Resize, Restart };
        Kind kind = Begin;
        int32_t a = 0;  // parameter index, width, or restart flags
        int32_t b = 0;  // height
        double value = 0.0;
    };
    static constexpr size_t kUiQueueSize = 1024;

    // Parameter changes in process(): every point of every queue is applied at its sample
    // offset and the block is split there (points ordered by offset, each queue's own order
    // kept), so a value reaches the plug-in exactly where the host placed it. A call with more
    // points than this applies each queue's last point at the start of the block instead.
    static constexpr int kMaxParamEvents = 1024;

private:
    explicit Vst3Plugin(const PluginDefinition& definition);
    ~Vst3Plugin() override;

    static Vst3Plugin* from(void* self) { return static_cast<InterfaceSlot*>(self)->owner; }

    // FUnknown
    static v3_result queryInterface(void* self, const v3_tuid iid, void** obj);
    static uint32_t addRef(void* self);
    static uint32_t release(void* self);
    // Plug-in base (initialize, terminate)
    static v3_result initialize(void* self, v3_funknown** context);
    static v3_result terminate(void* self);
    // IComponent
    static v3_result getControllerClassId(void* self, v3_tuid classId);
    static v3_result setIoMode(void* self, int32_t mode);
    static int32_t getBusCount(void* self, int32_t mediaType, int32_t direction);
    static v3_result getBusInfo(void* self, int32_t mediaType, int32_t direction, int32_t index, v3_bus_info* info);
    static v3_result getRoutingInfo(void* self, v3_routing_info* in, v3_routing_info* out);
    static v3_result activateBus(void* self, int32_t mediaType, int32_t direction, int32_t index, v3_bool state);
    static v3_result setActive(void* self, v3_bool state);
    static v3_result setState(void* self, v3_bstream** stream);
    static v3_result getState(void* self, v3_bstream** stream);
    // IAudioProcessor
    static v3_result setBusArrangements(void* self, v3_speaker_arrangement* inputs, int32_t numInputs,
                                        v3_speaker_arrangement* outputs, int32_t numOutputs);
    static v3_result getBusArrangement(void* self, int32_t direction, int32_t index, v3_speaker_arrangement* arr);
    static v3_result canProcessSampleSize(void* self, int32_t size);
    static uint32_t getLatencySamples(void* self);
    static v3_result setupProcessing(void* self, v3_process_setup* setup);
    static v3_result setProcessing(void* self, v3_bool state);
    static v3_result process(void* self, v3_process_data* data);
    static uint32_t getTailSamples(void* self);
    // IEditController
    static v3_result setComponentState(void* self, v3_bstream** stream);
    static v3_result setControllerState(void* self, v3_bstream** stream);
    static v3_result getControllerState(void* self, v3_bstream** stream);
    static int32_t getParameterCount(void* self);
    static v3_result getParameterInfo(void* self, int32_t index, v3_param_info* info);
    static v3_result getParamStringForValue(void* self, v3_param_id id, double normalized, v3_str_128 out);
    static v3_result getParamValueForString(void* self, v3_param_id id, int16_t* text, double* normalized);
    static double normalizedToPlain(void* self, v3_param_id id, double normalized);
    static double plainToNormalized(void* self, v3_param_id id, double plain);
    static double getParamNormalized(void* self, v3_param_id id);
    static v3_result setParamNormalized(void* self, v3_param_id id, double normalized);
    static v3_result setComponentHandler(void* self, v3_component_handler** handler);
    static v3_plugin_view** createView(void* self, const char* name);
    // IProcessContextRequirements
    static uint32_t getProcessContextRequirements(void* self);
    // IUnitInfo
    static int32_t getUnitCount(void* self);
    static v3_result getUnitInfo(void* self, int32_t index, v3_unit_info* info);
    static int32_t getProgramListCount(void* self);
    static v3_result getProgramListInfo(void* self, int32_t index, v3_program_list_info* info);
    static v3_result getProgramName(void* self, int32_t listId, int32_t index, v3_str_128 name);
    static v3_result getProgramInfo(void* self, int32_t listId, int32_t index, const char* attr, v3_str_128 value);
    static v3_result hasProgramPitchNames(void* self, int32_t listId, int32_t index);
    static v3_result getProgramPitchName(void* self, int32_t listId, int32_t index, int16_t pitch, v3_str_128 name);
    static int32_t getSelectedUnit(void* self);
    static v3_result selectUnit(void* self, int32_t unitId);
    static v3_result getUnitByBus(void* self, int32_t type, int32_t direction, int32_t index, int32_t channel,
                                  int32_t* unitId);
    static v3_result setUnitProgramData(void* self, int32_t listOrUnit, int32_t index, v3_bstream** data);
    // Channel context listener
    static v3_result setChannelContextInfos(void* self, v3_attribute_list** list);

    static const ComponentVtbl kComponentVtbl;
    static const ProcessorVtbl kProcessorVtbl;
    static const ControllerVtbl kControllerVtbl;
    static const ProcessContextRequirementsVtbl kContextReqVtbl;
    static const UnitInfoVtbl kUnitInfoVtbl;
    static const InfoListenerVtbl kInfoListenerVtbl;

    struct ParamEvent {
        int32_t offset;
        int32_t paramIdx;  // -1: host bypass
        double normalized;
    };

    // Handler access: the pointer is swapped on the host's thread, used from others.
    v3_component_handler** acquireHandler();
    static void releaseObject(void* obj);
    void flushDeferredRestart();
    void collectParamChanges(v3_param_changes** changes, int frames);
    void applyParamEvent(const ParamEvent& ev);
    int inputChannels() const;
    int outputChannels() const;
    Param* paramForId(v3_param_id id) const;

    InterfaceSlot component_;
    InterfaceSlot processor_;
    InterfaceSlot controller_;
    InterfaceSlot contextRequirements_;
    InterfaceSlot unitInfo_;
    InterfaceSlot infoListener_;

    std::atomic<uint32_t> refCount_{1};
    const PluginDefinition definition_;
    PluginCore* core_ = nullptr;

    std::mutex handlerMutex_;
    v3_component_handler** handler_ = nullptr;
    v3_funknown** hostContext_ = nullptr;
    bool initialized_ = false;
    bool active_ = false;
    std::atomic<bool> restartPending_{false};
    // The thread inside process() while it runs, else none.
    std::atomic<pthread_t> audioThread_{pthread_t{}};

    v3_speaker_arrangement inputArrangement_ = abi::kSpeakerArrStereo;
    v3_speaker_arrangement outputArrangement_ = abi::kSpeakerArrStereo;
    bool inputBusActive_ = true;
    bool outputBusActive_ = true;
    int32_t maxBlockSize_ = 1024;

    mutable std::mutex trackNameMutex_;
    std::string trackName_;

    bool queueForUi(const UiCall& call);
    void deliver(const UiCall& call);
    std::atomic<Vst3View*> view_{nullptr};
    std::atomic<bool> deferToUi_{false};
    std::atomic<pthread_t> uiThread_{pthread_t{}};
    // Calls that could not be queued (full) and went to the host directly instead.
    std::atomic<uint32_t> uiQueueOverflows_{0};
    EventRing<UiCall, kUiQueueSize> uiCalls_;

    ParamEvent events_[kMaxParamEvents];
    int nEvents_ = 0;
};

}  // namespace fw::vst3
