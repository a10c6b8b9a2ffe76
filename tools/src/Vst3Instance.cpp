/*
 * Wraps one VST3 plug-in as an Instance. create() builds the component, finds its audio processor
 * and edit controller, installs the component handler and caches parameter info. The controller is
 * either part of the component or a separate object from the factory, which is then connected and
 * synced. Parameter edits reach the controller at once and are queued for the processor's first
 * block. process() builds the input parameter changes, a fixed 120 bpm 4/4 transport and the
 * process data, then logs what the plug-in wrote back. Handler callbacks accumulate restart flags,
 * which activate() and idle() consume; restartPending() tells the caller a deactivate/activate
 * cycle was asked for.
 */
#include "Vst3Instance.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "Utf.h"
#include "Vst3Buses.h"
#include "Vst3Com.h"
#include "Vst3Extensions.h"
#include "Vst3HostObjects.h"

namespace phost::vst3 {
namespace {

class Vst3Instance final : public Instance, private HandlerListener {
public:
    // Pointing the handler's listener at this instance routes the plug-in's handler calls into
    // onBegin, onPerform, onEnd, onRestart and onHostMessage.
    Vst3Instance(InstanceConfig config, v3_funknown** hostApp) : Instance(std::move(config)), hostApp_(hostApp) {
        handler_.listener = this;
    }

    // Teardown runs in reverse of set-up. The component is deactivated and the handler detached
    // first. Connection points are disconnected in both directions before release, and a separate
    // controller is terminated before its release. The component is terminated and released last,
    // after the processor and controller references taken from it are gone.
    ~Vst3Instance() override {
        if (active_ && component_) vt<v3_component_cpp>(component_)->comp.set_active(component_, false);
        if (controller_) vt<v3_edit_controller_cpp>(controller_)->ctrl.set_component_handler(controller_, nullptr);
        if (componentCP_ && controllerCP_) {
            vt<v3_connection_point_cpp>(componentCP_)->point.disconnect(componentCP_, controllerCP_);
            vt<v3_connection_point_cpp>(controllerCP_)->point.disconnect(controllerCP_, componentCP_);
        }
        release(componentCP_);
        release(controllerCP_);
        if (separateController_ && controller_) vt<v3_edit_controller_cpp>(controller_)->base.terminate(controller_);
        release(controller_);
        release(processor_);
        if (component_) vt<v3_component_cpp>(component_)->base.terminate(component_);
        release(component_);
    }

    // On any failure, error is set and false returned with whatever was obtained still in the
    // members, so the destructor releases it when the caller drops the instance.
    bool create(v3_plugin_factory** factory, const v3_tuid cid, std::string& error) {
        void* obj = nullptr;
        auto* f = vt<v3_plugin_factory_cpp>(factory);
        if (f->v1.create_instance(factory, cid, v3_component_iid, &obj) != V3_OK || !obj) {
            error = "the plug-in factory failed to create the component";
            return false;
        }
        component_ = static_cast<v3_component**>(obj);
        if (vt<v3_component_cpp>(component_)->base.initialize(component_, hostApp_) != V3_OK) {
            error = "the plug-in component failed to initialise";
            release(component_);
            return false;
        }
        // The processor is another interface of the component object, not a separate instance.
        processor_ = query<v3_audio_processor>(component_, v3_audio_processor_iid);
        if (!processor_) {
            error = "the plug-in component is not an audio processor";
            return false;
        }
        // A single-component plug-in answers the edit controller query itself. Otherwise the
        // component names a controller class, which is created from the same factory.
        controller_ = query<v3_edit_controller>(component_, v3_edit_controller_iid);
        if (!controller_) {
            v3_tuid ccid{};
            if (vt<v3_component_cpp>(component_)->comp.get_controller_class_id(component_, ccid) == V3_OK) {
                void* c = nullptr;
                if (f->v1.create_instance(factory, ccid, v3_edit_controller_iid, &c) == V3_OK && c) {
                    controller_ = static_cast<v3_edit_controller**>(c);
                    // Set before initialising, so the destructor's terminate covers this
                    // controller even when its initialisation fails.
                    separateController_ = true;
                    if (vt<v3_edit_controller_cpp>(controller_)->base.initialize(controller_, hostApp_) != V3_OK) {
                        error = "the plug-in edit controller failed to initialise";
                        return false;
                    }
                    componentCP_ = query<v3_connection_point>(component_, v3_connection_point_iid);
                    controllerCP_ = query<v3_connection_point>(controller_, v3_connection_point_iid);
                    // The two sides are connected only when both offer a connection point, and
                    // each is connected to the other.
                    if (componentCP_ && controllerCP_) {
                        vt<v3_connection_point_cpp>(componentCP_)->point.connect(componentCP_, controllerCP_);
                        vt<v3_connection_point_cpp>(controllerCP_)->point.connect(controllerCP_, componentCP_);
                    }
                }
            }
        }
        if (!controller_) {
            error = "the plug-in has no edit controller";
            return false;
        }
        // A separately created controller starts from the component's current state, so its
        // parameter values match.
        if (separateController_) syncControllerFromComponent();
        ctrl().set_component_handler(controller_, handler_.ptr());
        readParamInfo();
        // The track name is sent only after the handler is installed and parameter info is cached.
        if (config_.hasTrackName) setTrackName(config_.trackName);
        return true;
    }

    const char* formatName() const override { return "vst3"; }

    Json describe() override {
        Json j = Json::object();
        j.set("format", "vst3");
        j.set("single_component", !separateController_);
        // describeBuses adds the component's bus layout to j.
        describeBuses(component_, j);
        auto* comp = &vt<v3_component_cpp>(component_)->comp;
        v3_tuid ccid{};
        j.set("controller_class_id_ok", comp->get_controller_class_id(component_, ccid) == V3_OK);
        j.set("can_process_32", proc().can_process_sample_size(processor_, V3_SAMPLE_32) == V3_OK);
        j.set("can_process_64", proc().can_process_sample_size(processor_, V3_SAMPLE_64) == V3_OK);
        Json ifaces = Json::array();
        // Each of these interfaces is queried on the component, recorded by name when present, and
        // released at once.
        const std::pair<const char*, const uint8_t*> known[] = {
            {"component", v3_component_iid},
            {"audio_processor", v3_audio_processor_iid},
            {"edit_controller", v3_edit_controller_iid},
            {"connection_point", v3_connection_point_iid},
            {"process_context_requirements", v3_process_context_requirements_iid},
            {"channel_context", fw::abi::v3_info_listener_iid},
            {"midi_mapping", v3_midi_mapping_iid}};
        for (const auto& [name, iid] : known) {
            auto** obj = query<v3_funknown>(component_, iid);
            if (obj) {
                ifaces.push(name);
                release(obj);
            }
        }
        j.set("interfaces", ifaces);
        // Records in unknown_iid_answered whether the component returns an object for kBogus; any
        // object returned is released straight away.
        static constexpr v3_tuid kBogus = V3_ID(0x01234567, 0x89ABCDEF, 0x01234567, 0x89ABCDEF);
        auto** bogus = query<v3_funknown>(component_, kBogus);
        j.set("unknown_iid_answered", bogus != nullptr);
        release(bogus);
        // The editor view is only probed for presence and released at once, without being attached
        // anywhere.
        auto** view = ctrl().create_view(controller_, "editor");
        j.set("has_editor", view != nullptr);
        release(view);
        return j;
    }

    bool value(uint32_t id, double& plain) override {
        if (!findParam(id)) return false;
        // Reads the controller's normalized value and converts it to plain units through the
        // controller, not through the cached range.
        plain = ctrl().normalised_parameter_to_plain(controller_, id, ctrl().get_parameter_normalised(controller_, id));
        return true;
    }

    bool valueText(uint32_t id, double plain, std::string& text) override {
        v3_str_128 buf{};
        // The plain value goes through normalize, so it is clamped to 0..1 before the controller
        // formats it.
        if (ctrl().get_parameter_string_for_value(controller_, id, normalize(id, plain), buf) != V3_OK) return false;
        text = fw::utf16ToUtf8(buf, 128);
        return true;
    }

    bool textToValue(uint32_t id, const std::string& text, double& plain) override {
        // The buffer holds the UTF-16 form plus a zero terminator.
        std::vector<int16_t> buf(fw::utf8ToUtf16(text).size() + 1);
        fw::utf8ToUtf16(text.c_str(), buf.data(), static_cast<int>(buf.size()));
        double norm = 0.0;
        if (ctrl().get_parameter_value_for_string(controller_, id, buf.data(), &norm) != V3_OK) return false;
        plain = ctrl().normalised_parameter_to_plain(controller_, id, norm);
        return true;
    }

    // The controller's conversion can go outside 0..1 or give a non-finite result. A normalized
    // 1.5 becomes 1.0, and NaN or infinity becomes 0.
    double normalize(uint32_t id, double plain) override {
        const double n = ctrl().plain_parameter_to_normalised(controller_, id, plain);
        return std::isfinite(n) ? std::clamp(n, 0.0, 1.0) : 0.0;
    }

    // The controller is given the clamped normalized value directly. The queued entry carries
    // offset 0, the plain value as given and the normalized value.
    bool setValue(uint32_t id, double plain, std::string& error) override {
        const double norm = normalize(id, plain);
        if (ctrl().set_parameter_normalised(controller_, id, norm) != V3_OK) {
            error = fmt("the plug-in refused a value for parameter %u", id);
            return false;
        }
        // The processor hears of it with the first block, as a host's automation would tell it.
        initialChanges_.push_back({0, id, plain, norm});
        return true;
    }

    bool saveState(std::vector<uint8_t>& out, std::string& error) override {
        MemoryStream s;
        // The component writes its state into a fresh stack stream, whose bytes are then moved
        // into out.
        if (vt<v3_component_cpp>(component_)->comp.get_state(component_, s.ptr()) != V3_OK) {
            error = "the plug-in failed to save its state";
            return false;
        }
        out = std::move(s.data);
        return true;
    }

    bool loadState(const std::vector<uint8_t>& in, std::string& error) override {
        MemoryStream s;
        s.data = in;
        if (vt<v3_component_cpp>(component_)->comp.set_state(component_, s.ptr()) != V3_OK) {
            error = "the plug-in rejected the state";
            return false;
        }
        // As hosts do, the controller is then told the same component state.
        s.pos = 0;
        // The cursor was reset to 0 so the controller reads the state from its first byte; the
        // controller's result is not checked.
        ctrl().set_component_state(controller_, s.ptr());
        return true;
    }

    bool setTrackName(const std::string& name) override {
        // The channel-context interface is optional; without it, false is returned and nothing is
        // logged.
        auto** cc = query<fw::abi::v3_info_listener>(controller_, fw::abi::v3_info_listener_iid);
        if (!cc) return false;
        auto* list = new AttributeList();
        const std::u16string u = fw::utf8ToUtf16(name);
        // The attribute list is filled directly, with the UTF-16 name and its length in code
        // units.
        list->values[fw::abi::kChannelNameKey] = u;
        list->values[fw::abi::kChannelNameLengthKey] = static_cast<int64_t>(u.size());
        vt<fw::abi::v3_info_listener_cpp>(cc)->listener.set_channel_context_infos(cc, list->ptr());
        // The host's own reference is dropped after the call, so the plug-in must add one of its
        // own to keep the list.
        list->vtbl->unref(list);
        release(cc);
        logHost("track-name \"" + name + "\"");
        return true;
    }

    // Order matters: buses are arranged, the sample size is checked and processing is set up, all
    // before set_active(true). Any refusal stops with an error and the instance stays inactive.
    bool activate(double sampleRate, int maxBlock, std::string& error) override {
        if (!arrangeMainBuses(component_, processor_, config_.numIn, config_.numOut, error)) return false;
        auto* comp = &vt<v3_component_cpp>(component_)->comp;
        const int32_t size = config_.doublePrecision ? V3_SAMPLE_64 : V3_SAMPLE_32;
        if (proc().can_process_sample_size(processor_, size) != V3_OK) {
            error = config_.doublePrecision ? "the plug-in does not process 64-bit audio"
                                            : "the plug-in does not process 32-bit audio";
            return false;
        }
        v3_process_setup setup{};
        setup.process_mode = config_.offline ? V3_OFFLINE : V3_REALTIME;
        setup.symbolic_sample_size = size;
        setup.max_block_size = maxBlock;
        setup.sample_rate = sampleRate;
        if (proc().setup_processing(processor_, &setup) != V3_OK) {
            error = "the plug-in refused the processing set-up";
            return false;
        }
        if (comp->set_active(component_, true) != V3_OK) {
            error = "the plug-in failed to activate";
            return false;
        }
        active_ = true;
        // Restart requests made while activating are answered by the activation itself.
        const int32_t flags = restartFlags_.exchange(0);
        // Clearing the request as well means a latency change announced during set_active only
        // shows in the log note, not as a pending restart.
        restartRequested_ = false;
        logHost(fmt("activated rate=%g block=%d latency=%u%s", sampleRate, maxBlock, latency(),
                    (flags & V3_RESTART_LATENCY_CHANGED) ? " (latency change announced)" : ""));
        return true;
    }

    // Does nothing when not active. After deactivating, idle() runs so any pending flags are
    // handled while inactive, which is when a title change can reread parameter info.
    void deactivate() override {
        if (!active_) return;
        vt<v3_component_cpp>(component_)->comp.set_active(component_, false);
        active_ = false;
        logHost("deactivated");
        idle();
    }

    uint32_t latency() override { return proc().get_latency_samples(processor_); }
    uint32_t tail() override { return proc().get_tail_samples(processor_); }

    // exchange takes and clears the flags in one step, so each flag set by the handler is handled
    // once. Parameter info is reread only while inactive.
    void idle() override {
        const int32_t flags = restartFlags_.exchange(0);
        if (!flags) return;
        if (flags & V3_RESTART_LATENCY_CHANGED) logHost(fmt("latency-changed latency=%u", latency()));
        if (flags & (V3_RESTART_PARAM_VALUES_CHANGED | V3_RESTART_PARAM_TITLES_CHANGED)) {
            logHost(fmt("params-changed flags=%d", flags));
            if (!active_ && (flags & V3_RESTART_PARAM_TITLES_CHANGED)) readParamInfo();
        }
    }

    bool restartPending() const override { return restartRequested_; }
    void clearRestart() override { restartRequested_ = false; }

    bool startProcessing() override {
        proc().set_processing(processor_, true);
        return true;
    }
    void stopProcessing() override { proc().set_processing(processor_, false); }

    // Channel pointers are copied into member arrays, because the bus buffers need arrays that
    // stay put for the whole process call. Two slots per direction are copied.
    bool process(const AudioBlock& b) override {
        for (int c = 0; c < 2; ++c) {
            in32_[c] = b.in32[c];
            out32_[c] = b.out32[c];
            in64_[c] = b.in64[c];
            out64_[c] = b.out64[c];
        }
        v3_audio_bus_buffers in{};
        v3_audio_bus_buffers out{};
        in.num_channels = b.numIn;
        out.num_channels = b.numOut;
        // Only the pointer set matching the block's sample size is filled; the other stays null.
        if (b.doublePrecision) {
            in.channel_buffers_64 = in64_;
            out.channel_buffers_64 = out64_;
        } else {
            in.channel_buffers_32 = in32_;
            out.channel_buffers_32 = out32_;
        }
        // Both pools are reset every block; outChanges_ is left for the plug-in to fill.
        inChanges_.clear();
        outChanges_.clear();
        // A change is dropped when all 128 queues are taken or its queue already holds 64 points.
        // Queued initial changes go in before the block's own, so they come first in each queue.
        auto addChange = [&](const ParamChange& c) {
            if (ParamQueue* q = inChanges_.queueFor(c.id))
                if (q->points.size() < q->points.capacity()) q->points.emplace_back(c.offset, c.norm);
        };
        for (const ParamChange& c : initialChanges_) addChange(c);
        initialChanges_.clear();
        for (const ParamChange& c : b.changes) addChange(c);

        v3_process_context ctx{};
        if (b.transport) {
            // The tempo is fixed at 120 bpm, so quarters are seconds times 2, and bars are 4
            // quarters. For example, position 120000 at 48000 Hz is 2.5 s, which is 5 quarters
            // with the bar at 4.
            const double seconds = static_cast<double>(b.position) / b.sampleRate;
            ctx.state = V3_PROCESS_CTX_PROJECT_TIME_VALID | V3_PROCESS_CTX_TEMPO_VALID | V3_PROCESS_CTX_TIME_SIG_VALID |
                        V3_PROCESS_CTX_CONT_TIME_VALID | V3_PROCESS_CTX_BAR_POSITION_VALID |
                        (b.playing ? static_cast<uint32_t>(V3_PROCESS_CTX_PLAYING) : 0u);
            ctx.sample_rate = b.sampleRate;
            ctx.project_time_in_samples = b.position;
            ctx.continuous_time_in_samples = b.position;
            ctx.project_time_quarters = seconds * 2.0;
            ctx.bar_position_quarters = std::floor(ctx.project_time_quarters / 4.0) * 4.0;
            ctx.bpm = 120.0;
            ctx.time_sig_numerator = 4;
            ctx.time_sig_denom = 4;
        }
        v3_process_data d{};
        d.process_mode = config_.offline ? V3_OFFLINE : V3_REALTIME;
        d.symbolic_sample_size = b.doublePrecision ? V3_SAMPLE_64 : V3_SAMPLE_32;
        d.nframes = b.frames;
        // Exactly one input and one output audio bus are passed.
        d.num_input_buses = 1;
        d.num_output_buses = 1;
        d.inputs = &in;
        d.outputs = &out;
        // With nullPointers set, the parameter, event and context pointers all stay null in the
        // process data.
        if (!config_.nullPointers) {
            d.input_params = inChanges_.ptr();
            d.output_params = outChanges_.ptr();
            d.input_events = inEvents_.ptr();
            d.output_events = outEvents_.ptr();
            d.ctx = b.transport ? &ctx : nullptr;
        }
        const v3_result r = proc().process(processor_, &d);
        if (config_.log.gestures) {
            for (size_t i = 0; i < outChanges_.used; ++i) {
                const ParamQueue& q = outChanges_.queues[i];
                for (const auto& [offset, norm] : q.points)
                    logGesture(fmt("output offset=%d", offset), q.id, fromNormalized(q.id, norm), norm, true);
            }
        }
        // Output changes are logged whatever the result; only V3_OK counts as success.
        return r == V3_OK;
    }

private:
    // What the plug-in reports through the component handler.
    void onBegin(uint32_t id) override { logGesture("begin", id, 0, 0, false); }
    void onPerform(uint32_t id, double norm) override { logGesture("value", id, plainForLog(id, norm), norm, true); }
    void onEnd(uint32_t id) override { logGesture("end", id, 0, 0, false); }
    void onRestart(int32_t flags) override {
        // The OR is atomic, so flags from several calls accumulate until activate() or idle()
        // takes them.
        restartFlags_ |= flags;
        logHost(fmt("restart-component flags=%d", flags));
        // Reloading the component or a new latency needs a deactivate / activate cycle; the
        // audio thread sees the request before its next block. (During activation the
        // request is dropped again once activation returns.)
        if (flags & (V3_RESTART_RELOAD_COMPONENT | V3_RESTART_LATENCY_CHANGED)) restartRequested_ = true;
    }
    void onHostMessage(const std::string& what) override { logHost(what); }

    v3_edit_controller& ctrl() { return vt<v3_edit_controller_cpp>(controller_)->ctrl; }
    v3_audio_processor& proc() { return vt<v3_audio_processor_cpp>(processor_)->proc; }

    // The value a gesture carried, in plain units, from the cached range (the handler may be
    // called on any thread, so the plug-in is not asked again from here).
    double plainForLog(uint32_t id, double norm) const {
        const ParamInfo* p = findParam(id);
        if (!p) return norm;
        double v = std::clamp(norm, 0.0, 1.0);
        // Stepped values snap to the nearest step. With stepCount 4, norm 0.3 gives round(1.2) / 4
        // = 0.25, and over a 0..8 range that is 2.0.
        if (p->stepCount > 0) v = std::round(v * p->stepCount) / p->stepCount;
        return p->min + v * (p->max - p->min);
    }

    void syncControllerFromComponent() {
        MemoryStream s;
        // If the component cannot give its state, the controller is left as it is.
        if (vt<v3_component_cpp>(component_)->comp.get_state(component_, s.ptr()) == V3_OK) {
            s.pos = 0;
            ctrl().set_component_state(controller_, s.ptr());
        }
    }

    // Rebuilds the cache from scratch. Entries whose info call fails are skipped, so params_ can
    // hold fewer than get_parameter_count. min and max are the plain values at normalized 0 and 1.
    void readParamInfo() {
        params_.clear();
        const int32_t n = ctrl().get_parameter_count(controller_);
        for (int32_t i = 0; i < n; ++i) {
            v3_param_info info{};
            if (ctrl().get_parameter_info(controller_, i, &info) != V3_OK) continue;
            ParamInfo p;
            p.id = info.param_id;
            p.name = fw::utf16ToUtf8(info.title, 128);
            p.shortName = fw::utf16ToUtf8(info.short_title, 128);
            p.units = fw::utf16ToUtf8(info.units, 128);
            p.stepCount = info.step_count;
            p.stepped = info.step_count > 0;
            p.defaultNormalized = info.default_normalised_value;
            p.min = ctrl().normalised_parameter_to_plain(controller_, info.param_id, 0.0);
            p.max = ctrl().normalised_parameter_to_plain(controller_, info.param_id, 1.0);
            p.def = ctrl().normalised_parameter_to_plain(controller_, info.param_id, info.default_normalised_value);
            p.rawFlags = static_cast<uint32_t>(info.flags);
            p.automatable = info.flags & V3_PARAM_CAN_AUTOMATE;
            p.list = info.flags & V3_PARAM_IS_LIST;
            p.bypass = info.flags & V3_PARAM_IS_BYPASS;
            p.hidden = info.flags & V3_PARAM_IS_HIDDEN;
            p.readonly = info.flags & V3_PARAM_READ_ONLY;
            params_.push_back(p);
        }
    }

    // Not released by the destructor; the caller keeps ownership.
    v3_funknown** hostApp_;
    v3_component** component_ = nullptr;
    v3_audio_processor** processor_ = nullptr;
    v3_edit_controller** controller_ = nullptr;
    v3_connection_point** componentCP_ = nullptr;
    v3_connection_point** controllerCP_ = nullptr;
    bool separateController_ = false;
    // Its address is handed to the controller, and the destructor detaches it before the member is
    // destroyed.
    ComponentHandler handler_;
    // Written by onRestart from whichever thread the plug-in uses; read and cleared by activate()
    // and idle().
    std::atomic<int32_t> restartFlags_{0};
    // Set only for reload or latency requests; cleared by activate() and clearRestart().
    std::atomic<bool> restartRequested_{false};
    // Filled by setValue and drained into the next process() call.
    std::vector<ParamChange> initialChanges_;
    ParamChanges inChanges_;
    ParamChanges outChanges_;
    EventList inEvents_;
    EventList outEvents_;
    // Filled from each block for the duration of process().
    float* in32_[2] = {};
    float* out32_[2] = {};
    double* in64_[2] = {};
    double* out64_[2] = {};
};

}  // namespace

// On failure the partly built instance is destroyed here, its destructor releasing whatever
// create() obtained, and nullptr is returned with error set.
std::unique_ptr<Instance> createInstance(v3_plugin_factory** factory, const v3_tuid cid, v3_funknown** hostApp,
                                         const InstanceConfig& config, std::string& error) {
    auto inst = std::make_unique<Vst3Instance>(config, hostApp);
    if (!inst->create(factory, cid, error)) return nullptr;
    return inst;
}

}  // namespace phost::vst3
