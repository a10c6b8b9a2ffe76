/*
 * Bridges one CLAP plug-in instance to a PluginCore. The clap_plugin_t handed to the host carries
 * this object in plugin_data, and each static callback recovers it with from() and forwards to the
 * core, mostly inside guarded. Extension tables are static constants returned by getExtension.
 * Per-instance state is the host extension pointers fetched in init, the active and initialized
 * flags, the selected ports configuration and a queue of outgoing parameter events. process splits
 * each block at parameter events and drains the queue to the host; paramsFlush also drains it. The
 * core reaches back through the edit and host-bridge methods, which skip host calls until init has
 * run.
 */
#include "clap/ClapPlugin.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/Guarded.h"

namespace fw::clap {

// These tables are shared by every instance; each callback in them finds its own instance through
// plugin_data.
const clap_plugin_audio_ports_t ClapPlugin::kAudioPorts = {&ClapPlugin::audioPortsCount, &ClapPlugin::audioPortsGet};
const clap_plugin_audio_ports_config_t ClapPlugin::kAudioPortsConfig = {
    &ClapPlugin::configCount, &ClapPlugin::configGet, &ClapPlugin::configSelect};
const clap_plugin_latency_t ClapPlugin::kLatency = {&ClapPlugin::latencyGet};
const clap_plugin_tail_t ClapPlugin::kTail = {&ClapPlugin::tailGet};
const clap_plugin_render_t ClapPlugin::kRender = {&ClapPlugin::renderHasHardRealtimeRequirement,
                                                  &ClapPlugin::renderSet};
const clap_plugin_state_t ClapPlugin::kState = {&ClapPlugin::stateSave, &ClapPlugin::stateLoad};
const clap_plugin_params_t ClapPlugin::kParams = {&ClapPlugin::paramsCount,       &ClapPlugin::paramsGetInfo,
                                                  &ClapPlugin::paramsGetValue,    &ClapPlugin::paramsValueToText,
                                                  &ClapPlugin::paramsTextToValue, &ClapPlugin::paramsFlush};
const clap_plugin_track_info_t ClapPlugin::kTrackInfo = {&ClapPlugin::trackInfoChanged};

// ---- Life cycle -----------------------------------------------------------------------------

ClapPlugin::ClapPlugin(const clap_plugin_descriptor_t* descriptor, const clap_host_t* h) : host_(h) {
    plugin_.desc = descriptor;
    // from() depends on this: each callback casts plugin_data back to this adapter.
    plugin_.plugin_data = this;
    plugin_.init = &ClapPlugin::init;
    plugin_.destroy = &ClapPlugin::destroy;
    plugin_.activate = &ClapPlugin::activate;
    plugin_.deactivate = &ClapPlugin::deactivate;
    plugin_.start_processing = &ClapPlugin::startProcessing;
    plugin_.stop_processing = &ClapPlugin::stopProcessing;
    plugin_.reset = &ClapPlugin::reset;
    plugin_.process = &ClapPlugin::process;
    plugin_.get_extension = &ClapPlugin::getExtension;
    plugin_.on_main_thread = &ClapPlugin::OnMainThread;
}

ClapPlugin::~ClapPlugin() {
    destroyPlug(core_);  // stops the idle timer before the plug-in object goes
    core_ = nullptr;
}

const clap_plugin_t* ClapPlugin::create(const PluginDefinition& definition, const clap_plugin_descriptor_t* descriptor,
                                        const clap_host_t* host) {
    if (!host) return nullptr;
    // nothrow keeps an allocation failure from throwing across the C interface; the host gets null
    // instead.
    auto* p = new (std::nothrow) ClapPlugin(descriptor, host);
    if (!p) return nullptr;
    InstanceInfo info;
    info.format = Format::Clap;
    // The core is given this adapter as its bridge, which is how beginEdit, latencyChanged and the
    // other bridge methods get called.
    info.bridge = p;
    MakePlug(definition, info, &p->core_);
    // If no core was made, the half-built adapter is freed and the host gets null.
    if (!p->core_) {
        delete p;
        return nullptr;
    }
    return &p->plugin_;
}

ClapPlugin* ClapPlugin::from(const clap_plugin_t* plugin) { return static_cast<ClapPlugin*>(plugin->plugin_data); }

bool ClapPlugin::init(const clap_plugin_t* plugin) {
    ClapPlugin* p = from(plugin);
    const clap_host_t* h = p->host_;
    // Host extensions are fetched once here. Any the host lacks stay null, and every later use
    // checks for that.
    if (h->get_extension) {
        p->hostLatency_ = static_cast<const clap_host_latency_t*>(h->get_extension(h, CLAP_EXT_LATENCY));
        p->hostParams_ = static_cast<const clap_host_params_t*>(h->get_extension(h, CLAP_EXT_PARAMS));
        p->hostGui_ = static_cast<const clap_host_gui_t*>(h->get_extension(h, CLAP_EXT_GUI));
    }
    // The release store publishes the extension pointers. Bridge methods load this flag with
    // acquire before using them, possibly from other threads.
    p->initialized_.store(true, std::memory_order_release);
    // The host tells us about later changes of its track; ask once for the present one.
    if (p->core_->implementsTrackInfo()) guarded([&] { p->core_->trackInfoChanged(); });
    return true;
}

void ClapPlugin::destroy(const clap_plugin_t* plugin) {
    ClapPlugin* p = from(plugin);
    // A host that destroys an active instance still gets the core's deactivation first.
    if (p->active_.load()) deactivate(plugin);
    delete p;
}

bool ClapPlugin::activate(const clap_plugin_t* plugin, double sampleRate, uint32_t, uint32_t maxFrames) {
    ClapPlugin* p = from(plugin);
    // A second activate is refused, as is a sample rate that is zero, negative, infinite or NaN.
    if (p->active_.load()) return false;
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate)) return false;
    PluginCore* c = p->core_;
    // A maxFrames of 0 becomes 1, and anything above kMaxPreparedFrames is capped to it, so
    // prepareAudio always gets a count in 1..kMaxPreparedFrames.
    const int frames = static_cast<int>(std::clamp<uint32_t>(maxFrames, 1, PluginCore::kMaxPreparedFrames));
    const bool ok = guarded([&] {
        c->setSampleRate(sampleRate);
        c->setBlockSize(frames);
        c->OnReset();
        c->prepareAudio(frames);
        c->OnParamReset(ParamSource::Reset);
        c->OnActivate(true);
    });
    // If any step fails, the instance stays inactive and the host sees the failure.
    if (!ok) return false;
    p->active_.store(true);
    return true;
}

void ClapPlugin::deactivate(const clap_plugin_t* plugin) {
    ClapPlugin* p = from(plugin);
    // exchange makes a second deactivate, or one without an activate, a no-op.
    if (!p->active_.exchange(false)) return;
    guarded([&] { p->core_->OnActivate(false); });
}

bool ClapPlugin::startProcessing(const clap_plugin_t*) { return true; }

void ClapPlugin::stopProcessing(const clap_plugin_t*) {}

// Audio thread: nothing here may allocate, so the plug-in's reset (which re-prepares) is not called.
void ClapPlugin::reset(const clap_plugin_t*) {}

void ClapPlugin::OnMainThread(const clap_plugin_t* plugin) {
    ClapPlugin* p = from(plugin);
    // Runs when the host answers a request_callback made through requestMainThreadCallback.
    guarded([&] { p->core_->onMainThread(); });
}

const void* ClapPlugin::getExtension(const clap_plugin_t* plugin, const char* id) {
    if (!id) return nullptr;
    ClapPlugin* p = from(plugin);
    if (!std::strcmp(id, CLAP_EXT_AUDIO_PORTS)) return &kAudioPorts;
    if (!std::strcmp(id, abi::kClapExtAudioPortsConfig)) return &kAudioPortsConfig;
    if (!std::strcmp(id, CLAP_EXT_LATENCY)) return &kLatency;
    if (!std::strcmp(id, abi::kClapExtTail)) return &kTail;
    if (!std::strcmp(id, abi::kClapExtRender)) return &kRender;
    if (!std::strcmp(id, CLAP_EXT_STATE)) return &kState;
    if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &kParams;
    // Track info is offered under the final id or the draft id, but only if the core implements
    // it.
    if ((!std::strcmp(id, abi::kClapExtTrackInfo) || !std::strcmp(id, abi::kClapExtTrackInfoDraft)) &&
        p->core_->implementsTrackInfo())
        return &kTrackInfo;
    // The GUI extension exists only when the config declares an editor.
    if (!std::strcmp(id, CLAP_EXT_GUI) && p->core_->getConfig().hasEditor()) return ClapGui::extension();
    return nullptr;
}

// ---- Processing -----------------------------------------------------------------------------

Param* ClapPlugin::paramForId(clap_id id) const {
    // clap_id is unsigned, so one comparison bounds both ends. With 5 parameters, id 5 and any
    // larger id give null.
    return id < static_cast<clap_id>(core_->nParams()) ? core_->getParam(static_cast<int>(id)) : nullptr;
}

bool ClapPlugin::applyInputEvent(const clap_event_header_t* header, int sampleOffset) {
    // Only core-space parameter-value events whose declared size covers the full struct are
    // applied; everything else is ignored.
    if (!header || header->space_id != CLAP_CORE_EVENT_SPACE_ID || header->type != CLAP_EVENT_PARAM_VALUE ||
        header->size < sizeof(clap_event_param_value_t))
        return false;
    const auto* ev = reinterpret_cast<const clap_event_param_value_t*>(header);
    if (!paramForId(ev->param_id)) return false;
    return core_->setParameterFromHost(static_cast<int>(ev->param_id), ev->value, sampleOffset);
}

clap_process_status ClapPlugin::process(const clap_plugin_t* plugin, const clap_process_t* process) {
    if (!process) return CLAP_PROCESS_ERROR;
    ClapPlugin* p = from(plugin);
    PluginCore* c = p->core_;
    // Capped at 2^30 so the conversion to int stays positive.
    const int frames = static_cast<int>(std::min<uint32_t>(process->frames_count, 1u << 30));

    if (const clap_event_transport_t* t = process->transport) {
        const bool playing = (t->flags & CLAP_TRANSPORT_IS_PLAYING) != 0;
        double pos = 0.0;
        // song_pos_seconds is fixed point in CLAP_SECTIME_FACTOR units. It becomes seconds and
        // then samples; for example, 2 s at 48000 Hz gives 96000.
        if (t->flags & CLAP_TRANSPORT_HAS_SECONDS_TIMELINE)
            pos = static_cast<double>(t->song_pos_seconds) / static_cast<double>(CLAP_SECTIME_FACTOR) *
                  c->getSampleRate();
        // With no tempo in the transport, 120 BPM is assumed.
        const double bpm = (t->flags & CLAP_TRANSPORT_HAS_TEMPO) ? t->tempo : 120.0;
        c->setTransport(playing, pos, bpm);
    } else {
        // With no transport at all, the core sees a stopped timeline at 0 and 120 BPM.
        c->setTransport(false, 0.0, 120.0);
    }

    const clap_audio_buffer_t* inBuf =
        (process->audio_inputs_count > 0 && process->audio_inputs) ? &process->audio_inputs[0] : nullptr;
    const clap_audio_buffer_t* outBuf =
        (process->audio_outputs_count > 0 && process->audio_outputs) ? &process->audio_outputs[0] : nullptr;
    // Channel counts are capped by the selected configuration. A two-channel buffer under a mono
    // configuration is processed as one channel.
    const AudioPortsConfig& cfg = p->currentConfig();
    PluginCore::HostAudio<float> audio;
    // Only 32-bit buffers are read. If the host gives no data32, that side of `audio` stays at its
    // defaults.
    if (inBuf && inBuf->data32) {
        audio.inputs = inBuf->data32;
        audio.nInputs = static_cast<int>(std::min(inBuf->channel_count, cfg.inChannels));
    }
    if (outBuf && outBuf->data32) {
        audio.outputs = outBuf->data32;
        audio.nOutputs = static_cast<int>(std::min(outBuf->channel_count, cfg.outChannels));
    }

    // Parameter values apply in order at their time; the block is split there.
    const clap_input_events_t* in = process->in_events;
    // A missing size or get callback is treated as an empty event list.
    const uint32_t nEvents = (in && in->size && in->get) ? in->size(in) : 0;
    int pos = 0;
    for (uint32_t i = 0; i < nEvents; ++i) {
        const clap_event_header_t* h = in->get(in, i);
        if (!h) continue;
        // Times are clamped into [pos, frames], so audio is never rendered twice. With frames 256
        // and pos 100, a time of 50 gives 100 and a time of 300 gives 256.
        const int at =
            std::clamp(static_cast<int>(std::min<uint32_t>(h->time, static_cast<uint32_t>(frames))), pos, frames);
        if (h->space_id != CLAP_CORE_EVENT_SPACE_ID || h->type != CLAP_EVENT_PARAM_VALUE) continue;
        // Audio before the event is rendered with the old value. Several events at the same time
        // apply one after another with no zero-length render between them.
        if (at > pos) {
            c->processAudio(audio, pos, at - pos);
            pos = at;
        }
        p->applyInputEvent(h, at);
    }
    // Renders whatever follows the last event, or the whole block when there were no parameter
    // events.
    if (pos < frames) c->processAudio(audio, pos, frames - pos);

    // Edits the core queued since the last drain go out with this block.
    p->drainOutEvents(process->out_events);
    return CLAP_PROCESS_CONTINUE;
}

// ---- Output events --------------------------------------------------------------------------

void ClapPlugin::queueOutEvent(uint16_t type, int paramIdx, double normalized) {
    // An index with no parameter is dropped without queueing anything.
    const Param* param = core_ ? core_->getParam(paramIdx) : nullptr;
    if (!param) return;
    OutEvent ev;
    ev.type = type;
    ev.paramId = static_cast<clap_id>(paramIdx);
    // Value events carry the plain value converted from the normalized one. Gesture events carry
    // none.
    ev.value = (type == CLAP_EVENT_PARAM_VALUE) ? param->fromNormalized(normalized) : 0.0;
    if (!outEvents_.push(ev)) return;  // full: the host is not draining; nothing to ask for
    // Asks the host to flush so the event is delivered even when no processing is running. This
    // happens only after init and when the host offers the call.
    if (initialized_.load(std::memory_order_acquire) && hostParams_ && hostParams_->request_flush)
        hostParams_->request_flush(host_);
}

void ClapPlugin::drainOutEvents(const clap_output_events_t* out) {
    if (!out || !out->try_push) return;
    // process and paramsFlush both drain this queue. If the consumer side is already held, this
    // call leaves and the events wait for the next drain.
    if (!outEvents_.tryLockConsumer()) return;
    // An event is popped only after the host accepts it, so a refusal keeps it and everything
    // behind it in order.
    while (const OutEvent* ev = outEvents_.peek()) {
        bool pushed = false;
        if (ev->type == CLAP_EVENT_PARAM_VALUE) {
            clap_event_param_value_t e{};
            e.header.size = sizeof e;
            // Time 0 places the event at the start of the host's block.
            e.header.time = 0;
            e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
            e.header.type = CLAP_EVENT_PARAM_VALUE;
            e.header.flags = 0;
            e.param_id = ev->paramId;
            e.cookie = nullptr;
            // The -1 wildcards make the value apply to the parameter as a whole, not to one note,
            // port, channel or key.
            e.note_id = -1;
            e.port_index = -1;
            e.channel = -1;
            e.key = -1;
            e.value = ev->value;
            pushed = out->try_push(out, &e.header);
        } else {
            clap_event_param_gesture_t e{};
            e.header.size = sizeof e;
            e.header.time = 0;
            e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
            e.header.type = ev->type;
            e.header.flags = 0;
            e.param_id = ev->paramId;
            pushed = out->try_push(out, &e.header);
        }
        if (!pushed) break;  // kept for the next process or flush
        outEvents_.pop();
    }
    outEvents_.unlockConsumer();
}

void ClapPlugin::beginEdit(int paramIdx) { queueOutEvent(CLAP_EVENT_PARAM_GESTURE_BEGIN, paramIdx, 0.0); }

void ClapPlugin::performEdit(int paramIdx, double normalized) {
    queueOutEvent(CLAP_EVENT_PARAM_VALUE, paramIdx, normalized);
}

void ClapPlugin::endEdit(int paramIdx) { queueOutEvent(CLAP_EVENT_PARAM_GESTURE_END, paramIdx, 0.0); }

// ---- Host bridge ----------------------------------------------------------------------------

void ClapPlugin::latencyChanged(int) {
    // Before init, no host extensions have been looked up, so the change is not reported.
    if (!initialized_.load(std::memory_order_acquire)) return;
    if (active_.load()) {
        // The latency of an active plug-in changes only through a restart.
        if (host_->request_restart) host_->request_restart(host_);
    } else if (hostLatency_ && hostLatency_->changed) {
        hostLatency_->changed(host_);
    }
}

bool ClapPlugin::requestEditorResize(int width, int height) {
    // The host's request_resize may be called from any thread.
    if (!initialized_.load(std::memory_order_acquire) || !hostGui_ || !hostGui_->request_resize) return false;
    // Non-positive sizes are refused, so the unsigned casts below never wrap.
    if (width <= 0 || height <= 0) return false;
    return hostGui_->request_resize(host_, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
}

bool ClapPlugin::requestMainThreadCallback() {
    // false tells the caller that no onMainThread call will follow.
    if (!initialized_.load(std::memory_order_acquire) || !host_->request_callback) return false;
    host_->request_callback(host_);
    return true;
}

bool ClapPlugin::getHostTrackInfo(TrackInfo& info) {
    if (!initialized_.load(std::memory_order_acquire) || !host_->get_extension) return false;
    // The final id is tried first and the draft id is the fallback, since both share one layout.
    const auto* ext = static_cast<const clap_host_track_info_t*>(host_->get_extension(host_, abi::kClapExtTrackInfo));
    if (!ext)
        ext = static_cast<const clap_host_track_info_t*>(host_->get_extension(host_, abi::kClapExtTrackInfoDraft));
    if (!ext || !ext->get) return false;
    clap_track_info_t rec;
    // Zeroed so fields the host leaves unwritten read as 0 and the name starts empty.
    std::memset(&rec, 0, sizeof rec);
    if (!ext->get(host_, &rec)) return false;
    // The name is terminated even if the host filled all CLAP_NAME_SIZE bytes.
    rec.name[CLAP_NAME_SIZE - 1] = '\0';
    info.flags = rec.flags;
    std::memcpy(info.name, rec.name, sizeof info.name);
    info.colorAlpha = rec.color.alpha;
    info.colorRed = rec.color.red;
    info.colorGreen = rec.color.green;
    info.colorBlue = rec.color.blue;
    info.audioChannelCount = rec.audio_channel_count;
    return true;
}

void ClapPlugin::trackInfoChanged(const clap_plugin_t* plugin) {
    ClapPlugin* p = from(plugin);
    guarded([&] { p->core_->trackInfoChanged(); });
}

// ---- Audio ports ----------------------------------------------------------------------------

uint32_t ClapPlugin::audioPortsCount(const clap_plugin_t*, bool) { return 1; }

bool ClapPlugin::audioPortsGet(const clap_plugin_t* plugin, uint32_t index, bool isInput,
                               clap_audio_port_info_t* info) {
    // Each direction has exactly one port, index 0, whose channel count follows the selected
    // configuration.
    if (!info || index != 0) return false;
    const AudioPortsConfig& cfg = from(plugin)->currentConfig();
    std::memset(info, 0, sizeof *info);
    info->id = 0;
    std::snprintf(info->name, sizeof info->name, "%s", isInput ? "Input" : "Output");
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = isInput ? cfg.inChannels : cfg.outChannels;
    // One channel is reported as mono, any other count as stereo.
    info->port_type = info->channel_count == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO;
    info->in_place_pair = 0;
    return true;
}

uint32_t ClapPlugin::configCount(const clap_plugin_t*) { return static_cast<uint32_t>(std::size(kConfigs)); }

bool ClapPlugin::configGet(const clap_plugin_t*, uint32_t index, clap_audio_ports_config_t* config) {
    if (!config || index >= std::size(kConfigs)) return false;
    const AudioPortsConfig& c = kConfigs[index];
    std::memset(config, 0, sizeof *config);
    config->id = c.id;
    std::snprintf(config->name, sizeof config->name, "%s", c.name);
    config->input_port_count = 1;
    config->output_port_count = 1;
    config->has_main_input = true;
    config->main_input_channel_count = c.inChannels;
    config->main_input_port_type = c.inChannels == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO;
    config->has_main_output = true;
    config->main_output_channel_count = c.outChannels;
    config->main_output_port_type = c.outChannels == 1 ? CLAP_PORT_MONO : CLAP_PORT_STEREO;
    return true;
}

bool ClapPlugin::configSelect(const clap_plugin_t* plugin, clap_id configId) {
    ClapPlugin* p = from(plugin);
    // The configuration can change only while inactive. An unknown id leaves the current selection
    // as it is.
    if (p->active_.load()) return false;
    for (size_t i = 0; i < std::size(kConfigs); ++i) {
        if (kConfigs[i].id == configId) {
            p->configIndex_ = i;
            return true;
        }
    }
    return false;
}

// ---- Latency, tail, render ------------------------------------------------------------------

uint32_t ClapPlugin::latencyGet(const clap_plugin_t* plugin) {
    // A negative latency from the core is reported as 0.
    return static_cast<uint32_t>(std::max(0, from(plugin)->core_->getLatency()));
}

uint32_t ClapPlugin::tailGet(const clap_plugin_t* plugin) {
    const int tail = from(plugin)->core_->getTailSize();
    // Tails at or above the core's infinite marker map to CLAP's infinite value; a negative tail
    // such as -5 becomes 0.
    if (tail >= PluginCore::kTailInfinite) return abi::kClapTailInfinite;
    return static_cast<uint32_t>(std::max(tail, 0));
}

bool ClapPlugin::renderHasHardRealtimeRequirement(const clap_plugin_t*) { return false; }

bool ClapPlugin::renderSet(const clap_plugin_t* plugin, int32_t mode) {
    // Modes other than realtime and offline are refused, and the core is left unchanged.
    if (mode != abi::kClapRenderRealtime && mode != abi::kClapRenderOffline) return false;
    from(plugin)->core_->setRenderingOffline(mode == abi::kClapRenderOffline);
    return true;
}

// ---- State ----------------------------------------------------------------------------------

bool ClapPlugin::stateSave(const clap_plugin_t* plugin, const clap_ostream_t* stream) {
    if (!stream || !stream->write) return false;
    ClapPlugin* p = from(plugin);
    ByteChunk chunk;
    bool ok = false;
    // Fails when guarded reports a failure or when SerializeState returns false; nothing is
    // written in either case.
    if (!guarded([&] { ok = p->core_->SerializeState(chunk); }) || !ok) return false;
    int64_t done = 0;
    const int64_t size = chunk.size();
    while (done < size) {
        const int64_t n = stream->write(stream, chunk.getData() + done, static_cast<uint64_t>(size - done));
        // A write of 0 or less ends the save as a failure, so a stalled stream cannot loop
        // forever.
        if (n <= 0) return false;
        // The min keeps `done` from passing `size` if the stream reports more bytes than it was
        // given.
        done += std::min(n, size - done);
    }
    return true;
}

bool ClapPlugin::stateLoad(const clap_plugin_t* plugin, const clap_istream_t* stream) {
    if (!stream || !stream->read) return false;
    ClapPlugin* p = from(plugin);
    ByteChunk chunk;
    uint8_t buf[kStateBlock];
    for (;;) {
        // Reads in kStateBlock pieces until the stream returns 0; a negative return aborts the
        // load.
        const int64_t n = stream->read(stream, buf, kStateBlock);
        if (n < 0) return false;
        if (n == 0) break;
        // The min bounds the append to the buffer size, even if the stream reports more than it
        // was asked for.
        if (chunk.putBytes(buf, static_cast<int>(std::min<int64_t>(n, kStateBlock))) < 0) return false;
    }
    int pos = -1;
    const bool ok = guarded([&] {
        // A negative position means the data was rejected. OnRestoreState runs only after a
        // successful unserialize.
        pos = p->core_->UnserializeState(chunk, 0);
        if (pos >= 0) p->core_->OnRestoreState();
    });
    // The host rescans values only after a successful load, and only once init has supplied the
    // params extension.
    if (ok && pos >= 0 && p->initialized_.load() && p->hostParams_ && p->hostParams_->rescan)
        p->hostParams_->rescan(p->host_, CLAP_PARAM_RESCAN_VALUES);
    return ok && pos >= 0;
}

// ---- Params ---------------------------------------------------------------------------------

uint32_t ClapPlugin::paramsCount(const clap_plugin_t* plugin) {
    return static_cast<uint32_t>(from(plugin)->core_->nParams());
}

bool ClapPlugin::paramsGetInfo(const clap_plugin_t* plugin, uint32_t index, clap_param_info_t* info) {
    ClapPlugin* p = from(plugin);
    const Param* param = p->paramForId(index);
    if (!info || !param) return false;
    std::memset(info, 0, sizeof *info);
    // The id equals the index, which is what paramForId expects when the host passes it back.
    info->id = index;
    clap_param_info_flags flags = 0;
    if (param->getCanAutomate()) flags |= CLAP_PARAM_IS_AUTOMATABLE;
    if (param->getStepped()) flags |= CLAP_PARAM_IS_STEPPED;
    info->flags = flags;
    info->cookie = nullptr;
    std::snprintf(info->name, sizeof info->name, "%s", param->getName());
    info->module[0] = '\0';
    info->min_value = param->getMin();
    info->max_value = param->getMax();
    info->default_value = param->getDefault();
    return true;
}

bool ClapPlugin::paramsGetValue(const clap_plugin_t* plugin, clap_id id, double* value) {
    const Param* param = from(plugin)->paramForId(id);
    if (!param || !value) return false;
    *value = param->value();
    return true;
}

bool ClapPlugin::paramsValueToText(const clap_plugin_t* plugin, clap_id id, double value, char* out, uint32_t size) {
    const Param* param = from(plugin)->paramForId(id);
    // NaN is refused, and the buffer size is capped at 65536 before the conversion to int.
    if (!param || !out || size == 0 || std::isnan(value)) return false;
    param->getDisplay(value, out, static_cast<int>(std::min<uint32_t>(size, 1u << 16)));
    return true;
}

bool ClapPlugin::paramsTextToValue(const clap_plugin_t* plugin, clap_id id, const char* text, double* value) {
    const Param* param = from(plugin)->paramForId(id);
    if (!param || !text || !value) return false;
    double v = 0.0;
    // A failed parse leaves *value untouched.
    if (!param->stringToValue(text, v)) return false;
    *value = v;
    return true;
}

void ClapPlugin::paramsFlush(const clap_plugin_t* plugin, const clap_input_events_t* in,
                             const clap_output_events_t* out) {
    ClapPlugin* p = from(plugin);
    const uint32_t n = (in && in->size && in->get) ? in->size(in) : 0;
    // Flushed events all apply at offset 0 with no audio rendered. Null entries fail
    // applyInputEvent's header check.
    for (uint32_t i = 0; i < n; ++i) p->applyInputEvent(in->get(in, i), 0);
    p->drainOutEvents(out);
}

}  // namespace fw::clap
