/*
 * Implements a VST3 plug-in instance as one object exposing six interfaces. Each interface is an
 * InterfaceSlot holding its own vtable and a pointer back to the owning Vst3Plugin, and all slots
 * share one reference count. Component, processor and controller calls are turned into calls on a
 * PluginCore made at creation. State travels through host streams with a bypass flag appended, and
 * process() splits each block at the host's parameter-change offsets. Calls to the host's
 * component handler go directly, or through a queue drained on the UI thread while a view asks for
 * that. Latency restarts raised on the audio thread wait for the next main-thread entry.
 */
#include "vst3/Vst3Plugin.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "Utf.h"
#include "core/Guarded.h"
#include "vst3/Vst3View.h"

namespace fw::vst3 {

namespace {

// Marks the calling thread as the one inside process(): calls that belong on the host's main
// thread are deferred instead of being made from the audio thread. A member rather than a
// thread_local, whose first use in a dlopen'ed module may allocate on the audio thread.
struct AudioCallbackScope {
    // Records the thread that is running process(); latencyChanged compares against it.
    explicit AudioCallbackScope(std::atomic<pthread_t>& t) : thread(t) {
        thread.store(pthread_self(), std::memory_order_relaxed);
    }
    // Resets to a default pthread_t when process() returns, so calls from that thread are direct
    // again after the block.
    ~AudioCallbackScope() { thread.store(pthread_t{}, std::memory_order_relaxed); }
    AudioCallbackScope(const AudioCallbackScope&) = delete;
    AudioCallbackScope& operator=(const AudioCallbackScope&) = delete;
    std::atomic<pthread_t>& thread;
};

// Any arrangement other than mono counts as two channels; setBusArrangements admits only mono and
// stereo.
int channelsOf(v3_speaker_arrangement arr) { return arr == abi::kSpeakerArrMono ? 1 : 2; }

bool acceptable(v3_speaker_arrangement arr) { return arr == abi::kSpeakerArrStereo || arr == abi::kSpeakerArrMono; }

// 128 units, terminator included.
void toStr128(const char* text, v3_str_128 out) { utf8ToUtf16(text, out, 128); }

constexpr int kStreamBlock = 256;

// Reads a host stream to its end into a chunk. False on a read error or an oversized stream.
bool readWholeStream(v3_bstream** stream, ByteChunk& chunk) {
    // Reads in blocks of kStreamBlock until a short or failed read. The result is accumulated in
    // chunk.
    const auto* vt = VtblOf<BStreamVtbl>(stream);
    uint8_t buf[kStreamBlock];
    for (;;) {
        int32_t got = 0;
        const v3_result r = vt->stream.read(stream, buf, kStreamBlock, &got);
        if (r != V3_OK) {
            // Some streams report the end as an error, on the short last read itself or on the
            // read after it: keep what that read delivered.
            if (got > 0 && chunk.putBytes(buf, std::min(got, kStreamBlock)) < 0) return false;
            // An error with nothing read at all counts as failure. A stream that fails on its
            // first read therefore restores nothing.
            return chunk.size() > 0;
        }
        // A successful read that returns no bytes marks the end of the stream.
        if (got <= 0) return true;
        if (got > kStreamBlock) got = kStreamBlock;
        if (chunk.putBytes(buf, got) < 0) return false;
    }
}

// Repeats writes until every byte is taken. A write that reports zero bytes is treated as failure
// so the loop cannot spin forever.
bool writeAll(v3_bstream** stream, const uint8_t* data, int size) {
    const auto* vt = VtblOf<BStreamVtbl>(stream);
    int done = 0;
    while (done < size) {
        int32_t written = 0;
        const v3_result r = vt->stream.write(stream, const_cast<uint8_t*>(data + done), size - done, &written);
        if (r != V3_OK || written <= 0) return false;
        // Clamped so a stream that over-reports cannot push done past size.
        done += std::min(written, size - done);
    }
    return true;
}

}  // namespace

// ---- Vtables --------------------------------------------------------------------------------

const ComponentVtbl Vst3Plugin::kComponentVtbl = {
    {&Vst3Plugin::queryInterface, &Vst3Plugin::addRef, &Vst3Plugin::release},
    {&Vst3Plugin::initialize, &Vst3Plugin::terminate},
    {&Vst3Plugin::getControllerClassId, &Vst3Plugin::setIoMode, &Vst3Plugin::getBusCount, &Vst3Plugin::getBusInfo,
     &Vst3Plugin::getRoutingInfo, &Vst3Plugin::activateBus, &Vst3Plugin::setActive, &Vst3Plugin::setState,
     &Vst3Plugin::getState},
};

// The entry order in each vtable must follow the ABI structures in Vst3Abi.h.
const ProcessorVtbl Vst3Plugin::kProcessorVtbl = {
    {&Vst3Plugin::queryInterface, &Vst3Plugin::addRef, &Vst3Plugin::release},
    {&Vst3Plugin::setBusArrangements, &Vst3Plugin::getBusArrangement, &Vst3Plugin::canProcessSampleSize,
     &Vst3Plugin::getLatencySamples, &Vst3Plugin::setupProcessing, &Vst3Plugin::setProcessing, &Vst3Plugin::process,
     &Vst3Plugin::getTailSamples},
};

// Component and controller share queryInterface, initialize and terminate, since both are the same
// object.
const ControllerVtbl Vst3Plugin::kControllerVtbl = {
    {&Vst3Plugin::queryInterface, &Vst3Plugin::addRef, &Vst3Plugin::release},
    {&Vst3Plugin::initialize, &Vst3Plugin::terminate},
    {&Vst3Plugin::setComponentState, &Vst3Plugin::setControllerState, &Vst3Plugin::getControllerState,
     &Vst3Plugin::getParameterCount, &Vst3Plugin::getParameterInfo, &Vst3Plugin::getParamStringForValue,
     &Vst3Plugin::getParamValueForString, &Vst3Plugin::normalizedToPlain, &Vst3Plugin::plainToNormalized,
     &Vst3Plugin::getParamNormalized, &Vst3Plugin::setParamNormalized, &Vst3Plugin::setComponentHandler,
     &Vst3Plugin::createView},
};

const ProcessContextRequirementsVtbl Vst3Plugin::kContextReqVtbl = {
    {&Vst3Plugin::queryInterface, &Vst3Plugin::addRef, &Vst3Plugin::release},
    {&Vst3Plugin::getProcessContextRequirements},
};

const UnitInfoVtbl Vst3Plugin::kUnitInfoVtbl = {
    {&Vst3Plugin::queryInterface, &Vst3Plugin::addRef, &Vst3Plugin::release},
    {&Vst3Plugin::getUnitCount, &Vst3Plugin::getUnitInfo, &Vst3Plugin::getProgramListCount,
     &Vst3Plugin::getProgramListInfo, &Vst3Plugin::getProgramName, &Vst3Plugin::getProgramInfo,
     &Vst3Plugin::hasProgramPitchNames, &Vst3Plugin::getProgramPitchName, &Vst3Plugin::getSelectedUnit,
     &Vst3Plugin::selectUnit, &Vst3Plugin::getUnitByBus, &Vst3Plugin::setUnitProgramData},
};

const InfoListenerVtbl Vst3Plugin::kInfoListenerVtbl = {
    {&Vst3Plugin::queryInterface, &Vst3Plugin::addRef, &Vst3Plugin::release},
    {&Vst3Plugin::setChannelContextInfos},
};

// ---- Life cycle -----------------------------------------------------------------------------

Vst3Plugin::Vst3Plugin(const PluginDefinition& def)
    : component_{&kComponentVtbl, this},
      processor_{&kProcessorVtbl, this},
      controller_{&kControllerVtbl, this},
      contextRequirements_{&kContextReqVtbl, this},
      unitInfo_{&kUnitInfoVtbl, this},
      infoListener_{&kInfoListenerVtbl, this},
      definition_(def) {}

Vst3Plugin::~Vst3Plugin() {
    destroyPlug(core_);  // stops the idle timer before the plug-in object goes
    core_ = nullptr;
    // References still held if terminate was never called. terminate releases them and sets them
    // to null, so none is released twice.
    releaseObject(handler_);
    releaseObject(hostContext_);
}

v3_result Vst3Plugin::create(const PluginDefinition& def, const v3_tuid iid, void** obj) {
    if (!obj) return V3_INVALID_ARG;
    *obj = nullptr;
    if (!iid) return V3_INVALID_ARG;
    Vst3Plugin* p = nullptr;
    try {
        // Plain new, so allocation failure arrives as bad_alloc and is reported as V3_NOMEM.
        p = new Vst3Plugin(def);
    } catch (const std::bad_alloc&) {
        return V3_NOMEM;
    }
    InstanceInfo info;
    info.format = Format::Vst3;
    info.bridge = p;
    // MakePlug leaves core_ null on failure. The object is then deleted directly, since no
    // interface has been handed out yet.
    MakePlug(def, info, &p->core_);
    if (!p->core_) {
        delete p;
        return V3_INTERNAL_ERR;
    }
    // With the creation reference plus the one queryInterface adds, the release below takes the
    // count from 2 to 1. If the iid is unknown, no reference is added, so that release frees the
    // object and *obj stays null.
    const v3_result r = queryInterface(&p->component_, iid, obj);
    release(&p->component_);  // drop the creation reference; the answered interface holds one
    return r;
}

void Vst3Plugin::releaseObject(void* obj) {
    // Null is tolerated, so callers may pass handler or context fields that were never set.
    if (obj) VtblOf<v3_funknown>(obj)->unref(obj);
}

v3_result Vst3Plugin::queryInterface(void* self, const v3_tuid iid, void** obj) {
    if (!obj) return V3_INVALID_ARG;
    *obj = nullptr;
    if (!iid) return V3_INVALID_ARG;
    Vst3Plugin* p = from(self);
    InterfaceSlot* slot = nullptr;
    // FUnknown and plugin base resolve to the component slot.
    if (IidEqual(iid, v3_funknown_iid) || IidEqual(iid, v3_plugin_base_iid) || IidEqual(iid, v3_component_iid))
        slot = &p->component_;
    else if (IidEqual(iid, v3_audio_processor_iid))
        slot = &p->processor_;
    else if (IidEqual(iid, v3_edit_controller_iid))
        slot = &p->controller_;
    else if (IidEqual(iid, v3_process_context_requirements_iid))
        slot = &p->contextRequirements_;
    else if (IidEqual(iid, v3_unit_information_iid))
        slot = &p->unitInfo_;
    else if (IidEqual(iid, abi::v3_info_listener_iid))
        slot = &p->infoListener_;
    if (!slot) return V3_NO_INTERFACE;
    // Every slot counts against the one shared reference count.
    p->refCount_.fetch_add(1, std::memory_order_relaxed);
    *obj = slot;
    return V3_OK;
}

uint32_t Vst3Plugin::addRef(void* self) { return from(self)->refCount_.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t Vst3Plugin::release(void* self) {
    Vst3Plugin* p = from(self);
    // acq_rel makes other threads' earlier writes visible before the delete on the last release.
    const uint32_t left = p->refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete p;
    return left;
}

v3_result Vst3Plugin::initialize(void* self, v3_funknown** context) {
    // The component and the controller are one object: the second call finds it initialised.
    Vst3Plugin* p = from(self);
    // A repeated call takes no second reference on a new context.
    if (p->initialized_) return V3_OK;
    if (context) {
        VtblOf<v3_funknown>(context)->ref(context);
        p->hostContext_ = context;
    }
    p->initialized_ = true;
    return V3_OK;
}

v3_result Vst3Plugin::terminate(void* self) {
    Vst3Plugin* p = from(self);
    // Deactivating first lets OnActivate(false) run before the host objects go away.
    if (p->active_) setActive(self, 0);
    {
        // Cleared under handlerMutex_, so acquireHandler on another thread cannot take a reference
        // to a handler being released.
        std::lock_guard<std::mutex> lock(p->handlerMutex_);
        releaseObject(p->handler_);
        p->handler_ = nullptr;
    }
    releaseObject(p->hostContext_);
    p->hostContext_ = nullptr;
    p->initialized_ = false;
    return V3_OK;
}

// ---- Component ------------------------------------------------------------------------------

v3_result Vst3Plugin::getControllerClassId(void*, v3_tuid classId) {
    if (classId) std::memset(classId, 0, sizeof(v3_tuid));
    return V3_NOT_IMPLEMENTED;  // single component: the component is its own controller
}

v3_result Vst3Plugin::setIoMode(void*, int32_t) { return V3_OK; }

int32_t Vst3Plugin::getBusCount(void*, int32_t mediaType, int32_t direction) {
    // One audio bus in each direction; other media types have no buses.
    if (mediaType != V3_AUDIO) return 0;
    return (direction == V3_INPUT || direction == V3_OUTPUT) ? 1 : 0;
}

v3_result Vst3Plugin::getBusInfo(void* self, int32_t mediaType, int32_t direction, int32_t index, v3_bus_info* info) {
    if (!info || mediaType != V3_AUDIO || index != 0 || (direction != V3_INPUT && direction != V3_OUTPUT))
        return V3_INVALID_ARG;
    Vst3Plugin* p = from(self);
    std::memset(info, 0, sizeof *info);
    info->media_type = V3_AUDIO;
    info->direction = direction;
    // The channel count follows the current arrangement set by setBusArrangements.
    info->channel_count = channelsOf(direction == V3_INPUT ? p->inputArrangement_ : p->outputArrangement_);
    toStr128(direction == V3_INPUT ? "Input" : "Output", info->bus_name);
    info->bus_type = V3_MAIN;
    info->flags = V3_DEFAULT_ACTIVE;
    return V3_OK;
}

v3_result Vst3Plugin::getRoutingInfo(void*, v3_routing_info*, v3_routing_info*) { return V3_NOT_IMPLEMENTED; }

v3_result Vst3Plugin::activateBus(void* self, int32_t mediaType, int32_t direction, int32_t index, v3_bool state) {
    if (mediaType != V3_AUDIO || index != 0) return V3_INVALID_ARG;
    Vst3Plugin* p = from(self);
    if (direction == V3_INPUT)
        p->inputBusActive_ = state != 0;
    else if (direction == V3_OUTPUT)
        p->outputBusActive_ = state != 0;
    else
        return V3_INVALID_ARG;
    return V3_OK;
}

v3_result Vst3Plugin::setActive(void* self, v3_bool state) {
    Vst3Plugin* p = from(self);
    // Flushing before and after delivers any latency restart still pending, and any raised during
    // OnReset or prepareAudio, from the caller's thread.
    p->flushDeferredRestart();
    PluginCore* c = p->core_;
    if (state && !p->active_) {
        const bool ok = guarded([&] {
            c->OnReset();
            // Uses the block size from setupProcessing, so setupProcessing should come before
            // activation.
            c->prepareAudio(p->maxBlockSize_);
            c->OnParamReset(ParamSource::Reset);
            c->OnActivate(true);
        });
        // On failure active_ stays false and a later setActive(1) runs the whole sequence again.
        if (!ok) return V3_INTERNAL_ERR;
        p->active_ = true;
    } else if (!state && p->active_) {
        // Cleared before OnActivate(false), so the instance counts as inactive even when that call
        // fails.
        p->active_ = false;
        if (!guarded([&] { c->OnActivate(false); })) return V3_INTERNAL_ERR;
    }
    p->flushDeferredRestart();
    return V3_OK;
}

v3_result Vst3Plugin::setState(void* self, v3_bstream** stream) {
    Vst3Plugin* p = from(self);
    if (!stream) return V3_INVALID_ARG;
    PluginCore* c = p->core_;
    ByteChunk chunk;
    // The stream holds the core's serialized state followed by an int32 bypass flag, which
    // getState appends.
    const bool readOk = readWholeStream(stream, chunk);
    int pos = -1;
    bool ok = false;
    // The host's bypass comes back as it was saved; a state without the flag (or one that
    // cannot be read) leaves the plug-in running. The controller reports the same value,
    // since its bypass parameter reads this flag.
    bool bypassed = false;
    if (readOk) {
        ok = guarded([&] {
            pos = c->UnserializeState(chunk, 0);
            if (pos >= 0) {
                int32_t flag = 0;
                // A missing flag makes get fail, which leaves bypassed false. Example: a state
                // saved without the trailing word restores with the plug-in running.
                bypassed = chunk.get(&flag, pos) >= 0 && flag != 0;
                c->setBypassed(bypassed);
                c->OnRestoreState();
            }
        });
    }
    // Set again outside guarded, so a failed read or parse also forces bypass off.
    c->setBypassed(ok && pos >= 0 && bypassed);
    p->flushDeferredRestart();
    // V3_FALSE covers both an unreadable stream and state the core could not parse.
    return (ok && pos >= 0) ? V3_OK : V3_FALSE;
}

v3_result Vst3Plugin::getState(void* self, v3_bstream** stream) {
    Vst3Plugin* p = from(self);
    if (!stream) return V3_INVALID_ARG;
    p->flushDeferredRestart();
    ByteChunk chunk;
    bool ok = false;
    if (!guarded([&] { ok = p->core_->SerializeState(chunk); }) || !ok) return V3_FALSE;
    // The flag goes after the core's data, where setState looks for it at the position
    // UnserializeState returns.
    const int32_t flag = p->core_->getBypassed() ? 1 : 0;
    if (chunk.put(&flag) < 0) return V3_FALSE;
    return writeAll(stream, chunk.getData(), chunk.size()) ? V3_OK : V3_FALSE;
}

// ---- Audio processor ------------------------------------------------------------------------

v3_result Vst3Plugin::setBusArrangements(void* self, v3_speaker_arrangement* inputs, int32_t numInputs,
                                         v3_speaker_arrangement* outputs, int32_t numOutputs) {
    Vst3Plugin* p = from(self);
    // Exactly one bus each way, each mono or stereo; any other request is refused with V3_FALSE.
    if (numInputs != 1 || numOutputs != 1 || !inputs || !outputs) return V3_FALSE;
    if (!acceptable(inputs[0]) || !acceptable(outputs[0])) return V3_FALSE;
    // Arrangements can change only while inactive.
    if (p->active_) return V3_FALSE;
    p->inputArrangement_ = inputs[0];
    p->outputArrangement_ = outputs[0];
    return V3_OK;
}

v3_result Vst3Plugin::getBusArrangement(void* self, int32_t direction, int32_t index, v3_speaker_arrangement* arr) {
    if (!arr || index != 0) return V3_INVALID_ARG;
    Vst3Plugin* p = from(self);
    if (direction == V3_INPUT)
        *arr = p->inputArrangement_;
    else if (direction == V3_OUTPUT)
        *arr = p->outputArrangement_;
    else
        return V3_INVALID_ARG;
    return V3_OK;
}

v3_result Vst3Plugin::canProcessSampleSize(void*, int32_t size) {
    // Both sizes are accepted; process() chooses the buffer set from symbolic_sample_size on each
    // call.
    return (size == V3_SAMPLE_32 || size == V3_SAMPLE_64) ? V3_OK : V3_FALSE;
}

uint32_t Vst3Plugin::getLatencySamples(void* self) {
    // A negative latency from the core is reported as zero.
    return static_cast<uint32_t>(std::max(0, from(self)->core_->getLatency()));
}

v3_result Vst3Plugin::setupProcessing(void* self, v3_process_setup* setup) {
    if (!setup) return V3_INVALID_ARG;
    Vst3Plugin* p = from(self);
    if (setup->symbolic_sample_size != V3_SAMPLE_32 && setup->symbolic_sample_size != V3_SAMPLE_64) return V3_FALSE;
    // Written as !(x > 0) so that a NaN rate is rejected too.
    if (!(setup->sample_rate > 0.0) || !std::isfinite(setup->sample_rate)) return V3_INVALID_ARG;
    // 1024 is used when the host gives no positive maximum block size.
    p->maxBlockSize_ = setup->max_block_size > 0 ? setup->max_block_size : 1024;
    PluginCore* c = p->core_;
    c->setSampleRate(setup->sample_rate);
    c->setBlockSize(p->maxBlockSize_);
    c->setRenderingOffline(setup->process_mode == V3_OFFLINE);
    // A guarded failure while allocating for the block size is reported as V3_NOMEM.
    if (!guarded([&] { c->prepareAudio(p->maxBlockSize_); })) return V3_NOMEM;
    p->flushDeferredRestart();
    return V3_OK;
}

v3_result Vst3Plugin::setProcessing(void*, v3_bool) { return V3_OK; }

// A deactivated bus contributes no channels to process().
int Vst3Plugin::inputChannels() const { return inputBusActive_ ? channelsOf(inputArrangement_) : 0; }

int Vst3Plugin::outputChannels() const { return outputBusActive_ ? channelsOf(outputArrangement_) : 0; }

Param* Vst3Plugin::paramForId(v3_param_id id) const {
    // Parameter ids are core indices from 0 to nParams() - 1; any id outside that range gives
    // null.
    return id < static_cast<v3_param_id>(core_->nParams()) ? core_->getParam(static_cast<int>(id)) : nullptr;
}

void Vst3Plugin::collectParamChanges(v3_param_changes** changes, int frames) {
    // Fills events_ with up to kMaxParamEvents points, sorted by offset, for process() to apply at
    // their sample positions.
    nEvents_ = 0;
    if (!changes) return;
    const auto* vt = VtblOf<ParamChangesVtbl>(changes);
    const int32_t nQueues = vt->changes.get_param_count(changes);
    // Offsets are clamped into the block; with frames 0 every offset becomes 0.
    const int32_t lastOffset = std::max(frames - 1, 0);
    bool overflow = false;

    // The bypass queue maps to index -1, which applyParamEvent recognizes. Queues for unknown ids
    // are skipped.
    auto queueIndex = [&](v3_param_value_queue** queue, int32_t& idx) {
        const v3_param_id id = VtblOf<ParamValueQueueVtbl>(queue)->queue.get_param_id(queue);
        if (id == kBypassParamId) {
            idx = -1;
            return true;
        }
        if (!paramForId(id)) return false;
        idx = static_cast<int32_t>(id);
        return true;
    };

    for (int32_t q = 0; q < nQueues && !overflow; ++q) {
        v3_param_value_queue** queue = vt->changes.get_param_data(changes, q);
        if (!queue) continue;
        int32_t idx = 0;
        if (!queueIndex(queue, idx)) continue;
        const auto* qv = VtblOf<ParamValueQueueVtbl>(queue);
        const int32_t nPoints = qv->queue.get_point_count(queue);
        for (int32_t i = 0; i < nPoints; ++i) {
            int32_t offset = 0;
            double value = 0.0;
            // Points that cannot be read, or whose value is NaN, are dropped.
            if (qv->queue.get_point(queue, i, &offset, &value) != V3_OK || std::isnan(value)) continue;
            // Reaching capacity with more points left abandons the split-by-offset plan.
            if (nEvents_ == kMaxParamEvents) {
                overflow = true;
                break;
            }
            events_[nEvents_++] = {std::clamp(offset, 0, lastOffset), idx, value};
        }
    }

    // The fallback keeps one event per queue, its last readable point, at offset 0. Queues beyond
    // capacity have that value applied immediately, outside the event list.
    if (overflow) {
        // Too many points to split the block at: apply each queue's last point at the start.
        nEvents_ = 0;
        for (int32_t q = 0; q < nQueues; ++q) {
            v3_param_value_queue** queue = vt->changes.get_param_data(changes, q);
            if (!queue) continue;
            int32_t idx = 0;
            if (!queueIndex(queue, idx)) continue;
            const auto* qv = VtblOf<ParamValueQueueVtbl>(queue);
            for (int32_t i = qv->queue.get_point_count(queue) - 1; i >= 0; --i) {
                int32_t offset = 0;
                double value = 0.0;
                if (qv->queue.get_point(queue, i, &offset, &value) != V3_OK || std::isnan(value)) continue;
                const ParamEvent ev{0, idx, value};
                if (nEvents_ < kMaxParamEvents)
                    events_[nEvents_++] = ev;
                else
                    applyParamEvent(ev);
                break;
            }
        }
        // No sort is needed, since every offset is 0.
        return;
    }

    // Stable insertion sort by offset: points of one queue keep their order.
    for (int i = 1; i < nEvents_; ++i) {
        const ParamEvent ev = events_[i];
        int j = i - 1;
        while (j >= 0 && events_[j].offset > ev.offset) {
            events_[j + 1] = events_[j];
            --j;
        }
        events_[j + 1] = ev;
    }
}

void Vst3Plugin::applyParamEvent(const ParamEvent& ev) {
    // A negative index marks bypass: 0.5 or more turns it on.
    if (ev.paramIdx < 0) {
        core_->setBypassed(ev.normalized >= 0.5);
        return;
    }
    const Param* param = core_->getParam(ev.paramIdx);
    // The normalized value is converted to the parameter's plain range and passed with its sample
    // offset.
    if (param) core_->setParameterFromHost(ev.paramIdx, param->fromNormalized(ev.normalized), ev.offset);
}

v3_result Vst3Plugin::process(void* self, v3_process_data* data) {
    if (!data) return V3_INVALID_ARG;
    Vst3Plugin* p = from(self);
    // Covers the whole call, parameter changes included, so a latency change raised anywhere
    // inside is deferred.
    AudioCallbackScope scope(p->audioThread_);
    PluginCore* c = p->core_;

    if (const v3_process_context* ctx = data->ctx) {
        const bool playing = (ctx->state & V3_PROCESS_CTX_PLAYING) != 0;
        // 120 BPM is used when the tempo is not valid or there is no context.
        const double bpm = (ctx->state & V3_PROCESS_CTX_TEMPO_VALID) ? ctx->bpm : 120.0;
        c->setTransport(playing, static_cast<double>(ctx->project_time_in_samples), bpm);
    } else {
        c->setTransport(false, 0.0, 120.0);
    }

    // A negative frame count is treated as zero.
    const int frames = std::max(data->nframes, 0);
    p->collectParamChanges(data->input_params, frames);

    if (frames == 0) {
        // A parameter flush: apply the changes, touch no audio.
        for (int i = 0; i < p->nEvents_; ++i) p->applyParamEvent(p->events_[i]);
        return V3_OK;
    }

    v3_audio_bus_buffers* inBus = (data->num_input_buses > 0 && data->inputs) ? &data->inputs[0] : nullptr;
    v3_audio_bus_buffers* outBus = (data->num_output_buses > 0 && data->outputs) ? &data->outputs[0] : nullptr;
    // Channels are limited to the smaller of the host's buffer count and the active arrangement's
    // count. A missing buffer array gives 0.
    int nIn = (inBus && inBus->channel_buffers_32) ? std::min(inBus->num_channels, p->inputChannels()) : 0;
    int nOut = (outBus && outBus->channel_buffers_32) ? std::min(outBus->num_channels, p->outputChannels()) : 0;
    nIn = std::max(nIn, 0);
    nOut = std::max(nOut, 0);

    // The generic lambda is instantiated once for float and once for double, choosing the matching
    // host buffer set.
    auto run = [&](auto tag) {
        using T = decltype(tag);
        PluginCore::HostAudio<T> audio;
        if constexpr (std::is_same_v<T, double>) {
            audio.inputs = nIn > 0 ? inBus->channel_buffers_64 : nullptr;
            audio.outputs = nOut > 0 ? outBus->channel_buffers_64 : nullptr;
        } else {
            audio.inputs = nIn > 0 ? inBus->channel_buffers_32 : nullptr;
            audio.outputs = nOut > 0 ? outBus->channel_buffers_32 : nullptr;
        }
        audio.nInputs = nIn;
        audio.nOutputs = nOut;
        int pos = 0;
        for (int i = 0; i < p->nEvents_; ++i) {
            const ParamEvent& ev = p->events_[i];
            // Audio is rendered up to each event's offset, then the event is applied. Example with
            // 256 frames and events at 0 and 100: the first event is applied at once, then samples
            // 0 to 99 are rendered, the second event is applied, and samples 100 to 255 are
            // rendered.
            if (ev.offset > pos) {
                c->processAudio(audio, pos, ev.offset - pos);
                pos = ev.offset;
            }
            p->applyParamEvent(ev);
        }
        if (pos < frames) c->processAudio(audio, pos, frames - pos);
    };
    if (data->symbolic_sample_size == V3_SAMPLE_64)
        run(double{});
    else
        run(float{});

    // Tells the host that no output channel is silent.
    if (outBus) outBus->channel_silence_bitset = 0;
    return V3_OK;
}

uint32_t Vst3Plugin::getTailSamples(void* self) {
    const int tail = from(self)->core_->getTailSize();
    // kTailInfinite or more maps to the ABI's infinite tail; a negative tail becomes 0.
    if (tail >= PluginCore::kTailInfinite) return kInfiniteTail;
    return static_cast<uint32_t>(std::max(tail, 0));
}

// ---- Edit controller ------------------------------------------------------------------------

// The component already restored the state; the controller is the same object.
v3_result Vst3Plugin::setComponentState(void*, v3_bstream** stream) { return stream ? V3_OK : V3_INVALID_ARG; }

v3_result Vst3Plugin::setControllerState(void*, v3_bstream** stream) { return stream ? V3_OK : V3_INVALID_ARG; }

v3_result Vst3Plugin::getControllerState(void*, v3_bstream** stream) { return stream ? V3_OK : V3_INVALID_ARG; }

// One more than the core's count: the bypass parameter is listed last.
int32_t Vst3Plugin::getParameterCount(void* self) { return from(self)->core_->nParams() + 1; }

v3_result Vst3Plugin::getParameterInfo(void* self, int32_t index, v3_param_info* info) {
    Vst3Plugin* p = from(self);
    // index == nParams() is valid and describes the bypass parameter.
    if (!info || index < 0 || index > p->core_->nParams()) return V3_INVALID_ARG;
    std::memset(info, 0, sizeof *info);
    info->unit_id = 0;
    if (index == p->core_->nParams()) {
        info->param_id = kBypassParamId;
        toStr128("Bypass", info->title);
        toStr128("Bypass", info->short_title);
        info->step_count = 1;
        info->default_normalised_value = 0.0;
        // A one-step list marked as the host bypass.
        info->flags = V3_PARAM_CAN_AUTOMATE | V3_PARAM_IS_BYPASS | V3_PARAM_IS_LIST;
        return V3_OK;
    }
    const Param* param = p->core_->getParam(index);
    info->param_id = static_cast<v3_param_id>(index);
    toStr128(param->getName(), info->title);
    toStr128(param->getName(), info->short_title);
    toStr128(param->getLabel(), info->units);
    info->step_count = param->getStepCount();
    info->default_normalised_value = param->getDefaultNormalized();
    int32_t flags = 0;
    if (param->getCanAutomate()) flags |= V3_PARAM_CAN_AUTOMATE;
    if (param->getStepped()) flags |= V3_PARAM_IS_LIST;
    info->flags = flags;
    return V3_OK;
}

v3_result Vst3Plugin::getParamStringForValue(void* self, v3_param_id id, double normalized, v3_str_128 out) {
    if (!out) return V3_INVALID_ARG;
    Vst3Plugin* p = from(self);
    // NaN is rejected before any conversion.
    if (std::isnan(normalized)) return V3_INVALID_ARG;
    if (id == kBypassParamId) {
        toStr128(normalized >= 0.5 ? "on" : "off", out);
        return V3_OK;
    }
    const Param* param = p->paramForId(id);
    if (!param) return V3_INVALID_ARG;
    char text[128];
    param->getDisplay(param->fromNormalized(normalized), text, sizeof text);
    toStr128(text, out);
    return V3_OK;
}

v3_result Vst3Plugin::getParamValueForString(void* self, v3_param_id id, int16_t* text, double* normalized) {
    if (!text || !normalized) return V3_INVALID_ARG;
    Vst3Plugin* p = from(self);
    // Reads up to 128 units or the first terminator.
    const std::string utf8 = utf16ToUtf8(text, 128);
    if (id == kBypassParamId) {
        // Exact and case-sensitive: only "on", "1", "off" and "0" are recognized.
        if (utf8 == "on" || utf8 == "1") {
            *normalized = 1.0;
            return V3_OK;
        }
        if (utf8 == "off" || utf8 == "0") {
            *normalized = 0.0;
            return V3_OK;
        }
        return V3_FALSE;
    }
    const Param* param = p->paramForId(id);
    if (!param) return V3_INVALID_ARG;
    double plain = 0.0;
    // V3_FALSE when the parameter cannot parse the text.
    if (!param->stringToValue(utf8.c_str(), plain)) return V3_FALSE;
    *normalized = param->toNormalized(plain);
    return V3_OK;
}

double Vst3Plugin::normalizedToPlain(void* self, v3_param_id id, double normalized) {
    Vst3Plugin* p = from(self);
    // Bypass is treated as a switch: 0.5 or more means on.
    if (id == kBypassParamId) return normalized >= 0.5 ? 1.0 : 0.0;
    const Param* param = p->paramForId(id);
    if (!param || std::isnan(normalized)) return 0.0;
    return param->fromNormalized(normalized);
}

double Vst3Plugin::plainToNormalized(void* self, v3_param_id id, double plain) {
    Vst3Plugin* p = from(self);
    if (id == kBypassParamId) return plain >= 0.5 ? 1.0 : 0.0;
    const Param* param = p->paramForId(id);
    if (!param) return 0.0;
    return param->toNormalized(plain);
}

double Vst3Plugin::getParamNormalized(void* self, v3_param_id id) {
    Vst3Plugin* p = from(self);
    if (id == kBypassParamId) return p->core_->getBypassed() ? 1.0 : 0.0;
    const Param* param = p->paramForId(id);
    return param ? param->getNormalized() : 0.0;
}

v3_result Vst3Plugin::setParamNormalized(void* self, v3_param_id id, double normalized) {
    Vst3Plugin* p = from(self);
    if (std::isnan(normalized)) return V3_INVALID_ARG;
    if (id == kBypassParamId) {
        // Bypass is set on the core without an OnParamChange notification.
        p->core_->setBypassed(normalized >= 0.5);
        return V3_OK;
    }
    Param* param = p->paramForId(id);
    if (!param) return V3_INVALID_ARG;
    // Hosts echo values back; only a real change is announced.
    if (param->setNormalized(normalized)) {
        const int idx = static_cast<int>(id);
        if (!guarded([&] { p->core_->OnParamChange(idx, ParamSource::Host, -1); })) return V3_INTERNAL_ERR;
    }
    return V3_OK;
}

v3_result Vst3Plugin::setComponentHandler(void* self, v3_component_handler** h) {
    Vst3Plugin* p = from(self);
    // The new handler gets its reference before the old one is released, so passing the current
    // handler again keeps it alive.
    if (h) VtblOf<v3_funknown>(h)->ref(h);
    v3_component_handler** old = nullptr;
    {
        std::lock_guard<std::mutex> lock(p->handlerMutex_);
        old = p->handler_;
        p->handler_ = h;
    }
    // The old handler is released outside the lock.
    releaseObject(old);
    // A newly set handler can now receive a latency restart that was waiting.
    p->flushDeferredRestart();
    return V3_OK;
}

v3_plugin_view** Vst3Plugin::createView(void* self, const char* name) { return Vst3View::create(from(self), name); }

// ---- Process context requirements, unit information -----------------------------------------

uint32_t Vst3Plugin::getProcessContextRequirements(void*) {
    // process() reads the transport state, tempo and project time from the context.
    return V3_PROCESS_CTX_NEED_PROJECT_TIME | V3_PROCESS_CTX_NEED_CONTINUOUS_TIME | V3_PROCESS_CTX_NEED_TEMPO |
           V3_PROCESS_CTX_NEED_TRANSPORT_STATE;
}

int32_t Vst3Plugin::getUnitCount(void*) { return 1; }

v3_result Vst3Plugin::getUnitInfo(void*, int32_t index, v3_unit_info* info) {
    if (!info || index != 0) return V3_INVALID_ARG;
    std::memset(info, 0, sizeof *info);
    info->id = 0;
    // -1 marks the root unit as having no parent; program_list_id -1 means it has no program list.
    info->parent_unit_id = -1;
    toStr128("Root", info->name);
    info->program_list_id = -1;
    return V3_OK;
}

int32_t Vst3Plugin::getProgramListCount(void*) { return 0; }

v3_result Vst3Plugin::getProgramListInfo(void*, int32_t, v3_program_list_info*) { return V3_INVALID_ARG; }

v3_result Vst3Plugin::getProgramName(void*, int32_t, int32_t, v3_str_128) { return V3_INVALID_ARG; }

v3_result Vst3Plugin::getProgramInfo(void*, int32_t, int32_t, const char*, v3_str_128) { return V3_INVALID_ARG; }

v3_result Vst3Plugin::hasProgramPitchNames(void*, int32_t, int32_t) { return V3_FALSE; }

v3_result Vst3Plugin::getProgramPitchName(void*, int32_t, int32_t, int16_t, v3_str_128) { return V3_FALSE; }

int32_t Vst3Plugin::getSelectedUnit(void*) { return 0; }

// Only the root unit 0 exists.
v3_result Vst3Plugin::selectUnit(void*, int32_t unitId) { return unitId == 0 ? V3_OK : V3_INVALID_ARG; }

v3_result Vst3Plugin::getUnitByBus(void*, int32_t type, int32_t, int32_t index, int32_t, int32_t* unitId) {
    if (!unitId || type != V3_AUDIO || index != 0) return V3_INVALID_ARG;
    *unitId = 0;
    return V3_OK;
}

v3_result Vst3Plugin::setUnitProgramData(void*, int32_t, int32_t, v3_bstream**) { return V3_NOT_IMPLEMENTED; }

// ---- Channel context ------------------------------------------------------------------------

v3_result Vst3Plugin::setChannelContextInfos(void* self, v3_attribute_list** list) {
    if (!list) return V3_INVALID_ARG;
    Vst3Plugin* p = from(self);
    constexpr int kUnits = 256;
    int16_t name[kUnits] = {};
    const auto* vt = VtblOf<AttributeListVtbl>(list);
    // A list without a channel name is not an error; the stored track name stays as it was.
    if (vt->list.get_string(list, abi::kChannelNameKey, name, sizeof name) != V3_OK) return V3_OK;  // nothing for us
    // Forces termination in case the host filled the whole buffer.
    name[kUnits - 1] = 0;
    std::string utf8 = utf16ToUtf8(name, kUnits);
    std::lock_guard<std::mutex> lock(p->trackNameMutex_);
    // GetTrackName reads under the same mutex.
    p->trackName_ = std::move(utf8);
    return V3_OK;
}

bool Vst3Plugin::GetTrackName(std::string& name) {
    std::lock_guard<std::mutex> lock(trackNameMutex_);
    name = trackName_;
    // False until a non-empty channel name has arrived.
    return !name.empty();
}

// ---- Host bridge ----------------------------------------------------------------------------

v3_component_handler** Vst3Plugin::acquireHandler() {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    // The reference is taken under the lock, so the caller owns one even if setComponentHandler
    // replaces the handler at the same time. The caller must release it with releaseObject.
    if (handler_) VtblOf<v3_funknown>(handler_)->ref(handler_);
    return handler_;
}

void Vst3Plugin::beginEdit(int paramIdx) {
    // Queued for the UI thread when deferral applies; otherwise the handler is called from this
    // thread.
    if (queueForUi({UiCall::Begin, paramIdx, 0, 0.0})) return;
    if (v3_component_handler** h = acquireHandler()) {
        VtblOf<ComponentHandlerVtbl>(h)->handler.begin_edit(h, static_cast<v3_param_id>(paramIdx));
        releaseObject(h);
    }
}

void Vst3Plugin::performEdit(int paramIdx, double normalized) {
    if (queueForUi({UiCall::Perform, paramIdx, 0, normalized})) return;
    if (v3_component_handler** h = acquireHandler()) {
        VtblOf<ComponentHandlerVtbl>(h)->handler.perform_edit(h, static_cast<v3_param_id>(paramIdx), normalized);
        releaseObject(h);
    }
}

void Vst3Plugin::endEdit(int paramIdx) {
    if (queueForUi({UiCall::End, paramIdx, 0, 0.0})) return;
    if (v3_component_handler** h = acquireHandler()) {
        VtblOf<ComponentHandlerVtbl>(h)->handler.end_edit(h, static_cast<v3_param_id>(paramIdx));
        releaseObject(h);
    }
}

void Vst3Plugin::latencyChanged(int) {
    // On the audio thread only a flag is set. flushDeferredRestart, called from setActive,
    // setState, getState, setupProcessing, setComponentHandler and drainUiCalls, delivers it
    // later.
    if (pthread_equal(audioThread_.load(std::memory_order_relaxed), pthread_self())) {
        restartPending_.store(true, std::memory_order_relaxed);  // told at the next main-thread call
        return;
    }
    // Cleared because this call delivers the restart itself.
    restartPending_.store(false, std::memory_order_relaxed);
    // A Restart call carries the restart flags in field a, which deliver passes to
    // restart_component.
    if (queueForUi({UiCall::Restart, V3_RESTART_LATENCY_CHANGED, 0, 0.0})) return;
    if (v3_component_handler** h = acquireHandler()) {
        VtblOf<ComponentHandlerVtbl>(h)->handler.restart_component(h, V3_RESTART_LATENCY_CHANGED);
        releaseObject(h);
    }
}

void Vst3Plugin::flushDeferredRestart() {
    // exchange clears the flag, so each deferred restart is delivered at most once.
    if (restartPending_.exchange(false, std::memory_order_relaxed)) latencyChanged(core_->getLatency());
}

bool Vst3Plugin::requestEditorResize(int width, int height) {
    // A queued resize reports true before its outcome is known.
    if (queueForUi({UiCall::Resize, width, height, 0.0})) return true;
    Vst3View* view = view_.load(std::memory_order_acquire);
    // Without an attached view the resize cannot be made.
    return view && view->resizeViaFrame(width, height);
}

// ---- Calls towards the host, delivered on its UI thread -------------------------------------

void Vst3Plugin::viewAttached(Vst3View* view, bool viaTimer) {
    // Calls from this thread then bypass the queue in queueForUi.
    uiThread_.store(pthread_self(), std::memory_order_relaxed);
    view_.store(view, std::memory_order_release);
    // Deferral is switched on only for views that drain the queue on a timer.
    deferToUi_.store(viaTimer, std::memory_order_release);
}

void Vst3Plugin::viewRemoved() {
    // Deferral is switched off before draining, so new calls go directly instead of landing in a
    // queue no one drains. view_ is cleared only after the drain, so queued resizes still reach
    // the view.
    deferToUi_.store(false, std::memory_order_release);
    drainUiCalls();
    view_.store(nullptr, std::memory_order_release);
}

bool Vst3Plugin::queueForUi(const UiCall& call) {
    // False tells the caller to make the call directly.
    if (!deferToUi_.load(std::memory_order_acquire)) return false;
    if (pthread_equal(uiThread_.load(std::memory_order_relaxed), pthread_self())) return false;
    if (uiCalls_.push(call)) return true;
    // Full: better late ordering than a lost gesture end.
    uiQueueOverflows_.fetch_add(1, std::memory_order_relaxed);
    // When the queue is full the overflow is counted and the caller makes the call directly, so it
    // is not lost.
    return false;
}

void Vst3Plugin::drainUiCalls() {
    // If another thread already holds the consumer side, this drain is skipped.
    if (!uiCalls_.tryLockConsumer()) return;
    while (const UiCall* c = uiCalls_.peek()) {
        // Copied before pop, since the slot may be reused once it is freed.
        const UiCall call = *c;
        uiCalls_.pop();
        deliver(call);
    }
    uiCalls_.unlockConsumer();
    // Delivers a latency restart deferred by the audio thread.
    flushDeferredRestart();
}

void Vst3Plugin::deliver(const UiCall& call) {
    // A resize uses a and b as width and height and needs no handler.
    if (call.kind == UiCall::Resize) {
        if (Vst3View* view = view_.load(std::memory_order_acquire)) view->resizeViaFrame(call.a, call.b);
        return;
    }
    v3_component_handler** h = acquireHandler();
    if (!h) return;
    const auto& handler = VtblOf<ComponentHandlerVtbl>(h)->handler;
    const auto id = static_cast<v3_param_id>(call.a);
    if (call.kind == UiCall::Restart)
        handler.restart_component(h, call.a);
    else if (call.kind == UiCall::Begin)
        handler.begin_edit(h, id);
    else if (call.kind == UiCall::Perform)
        handler.perform_edit(h, id, call.value);
    else
        handler.end_edit(h, id);
    releaseObject(h);
}

}  // namespace fw::vst3
