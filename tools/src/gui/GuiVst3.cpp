// The GUI host's VST3 side: loads the bundle, makes one instance, activates it, processes
// silence on an audio thread of its own and embeds its "editor" view into the host's X11 window, with a plug frame that
// offers a run loop (timers fired from the host's main loop) and a component handler that reports the edits it
// receives.

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gui/GuiAudio.h"
#include "gui/GuiPlugin.h"

// NOLINTBEGIN(readability-identifier-naming)
#include <travesty/audio_processor.h>
#include <travesty/base.h>
#include <travesty/component.h>
#include <travesty/edit_controller.h>
#include <travesty/factory.h>
#include <travesty/host.h>
#include <travesty/view.h>
// NOLINTEND(readability-identifier-naming)

namespace phost::gui {
namespace {

// A VST3 object's address points at its vtable pointer, so this reads the object's first word as a
// T table; T must list the interfaces in the order the object's table really holds them.
template <class T>
const T* vtblOf(void* obj) {
    return *static_cast<const T* const*>(obj);
}
// Drops one reference through the funknown slots every VST3 table starts with; null is ignored, so
// teardown can pass members that were never set.
void unrefObj(void* obj) {
    if (obj) vtblOf<v3_funknown>(obj)->unref(obj);
}
// Returns null when obj is null or the answer is anything but V3_OK; on success the caller holds
// one reference and must release it with unrefObj.
template <class T>
T** queryObj(void* obj, const v3_tuid iid) {
    void* out = nullptr;
    if (!obj || vtblOf<v3_funknown>(obj)->query_interface(obj, iid, &out) != V3_OK) return nullptr;
    return static_cast<T**>(out);
}

// Table layouts as read through vtblOf: funknown first, then the inherited interfaces in order; a
// field out of place would call the wrong slot.
struct FactoryVtbl {
    v3_funknown unknown;
    v3_plugin_factory factory;
};
struct ComponentVtbl {
    v3_funknown unknown;
    v3_plugin_base base;
    v3_component comp;
};
struct ProcessorVtbl {
    v3_funknown unknown;
    v3_audio_processor proc;
};
struct ControllerVtbl {
    v3_funknown unknown;
    v3_plugin_base base;
    v3_edit_controller ctrl;
};
struct ViewVtbl {
    v3_funknown unknown;
    v3_plugin_view view;
};
struct ScaleVtbl {
    v3_funknown unknown;
    v3_plugin_view_content_scale scale;
};
struct TimerVtbl {
    v3_funknown unknown;
    v3_timer_handler timer;
};
struct HandlerVtbl {
    v3_funknown unknown;
    v3_component_handler handler;
};
struct FrameVtbl {
    v3_funknown unknown;
    v3_plugin_frame frame;
};
struct RunLoopVtbl {
    v3_funknown unknown;
    v3_run_loop loop;
};
struct HostAppVtbl {
    v3_funknown unknown;
    v3_host_application app;
};

class Vst3Gui;

// A host object: what the plug-in holds is a pointer to `vtbl`. Owned by the host, so the
// reference counts are not tracked.
template <class Vtbl>
struct HostObject {
    // Must stay first, so that the object's address, which the plug-in is given, is a pointer to
    // its table.
    const Vtbl* vtbl;
    // Lets the static callbacks, which receive only the object's address, reach this Vst3Gui
    // through ownerOf.
    Vst3Gui* owner;
};

// Expected use is load, then any number of open/idle/close rounds on the main thread; the
// destructor runs unload, which also closes an open editor.
class Vst3Gui final : public GuiPlugin {
public:
    explicit Vst3Gui(GuiHostSide& host) : host_(host) {}
    ~Vst3Gui() override { unload(); }

    bool load(const std::string& path, std::string& error);

    const char* formatName() const override { return "vst3"; }
    bool editorSize(int& width, int& height) override;
    void setScale(double factor) override { scale_ = factor; }
    bool open(unsigned long parent, std::string& error) override;
    void close() override;
    bool isOpen() const override { return view_ != nullptr; }
    void parentResized(int width, int height) override;
    void idle() override;
    bool paramValue(uint32_t id, double& plain) override;

private:
    // next is when idle will next fire this handler; ms has already been clamped to at least 1.
    struct Timer {
        v3_timer_handler** handler;
        uint64_t ms;
        std::chrono::steady_clock::time_point next;
    };

    void startAudio();
    void unload();
    // One line of the report for a call the plug-in made towards the host, marked when it came
    // from another thread than the host's main thread.
    void reportCall(const std::string& line);
    // controller_ must be non-null; performEdit and paramValue check it before calling.
    double toPlain(v3_param_id id, double normalized) const {
        return vtblOf<ControllerVtbl>(controller_)->ctrl.normalised_parameter_to_plain(controller_, id, normalized);
    }

    // Host objects' callbacks.
    static Vst3Gui* ownerOf(void* self) { return static_cast<HostObject<v3_funknown>*>(self)->owner; }
    static v3_result V3_API hostQuery(void* self, const v3_tuid iid, void** obj);
    // Serves as both ref and unref and always answers 1, because the host objects are members and
    // live exactly as long as this Vst3Gui.
    static uint32_t V3_API hostRef(void*) { return 1; }
    static v3_result V3_API getName(void*, v3_str_128 name);
    static v3_result V3_API createInstance(void*, v3_tuid, v3_tuid, void** obj);
    static v3_result V3_API beginEdit(void* self, v3_param_id id);
    static v3_result V3_API performEdit(void* self, v3_param_id id, double value);
    static v3_result V3_API endEdit(void* self, v3_param_id id);
    static v3_result V3_API restartComponent(void* self, int32_t flags);
    static v3_result V3_API resizeView(void* self, v3_plugin_view** view, v3_view_rect* rect);
    static v3_result V3_API registerEventHandler(void*, v3_event_handler**, int) { return V3_OK; }
    static v3_result V3_API unregisterEventHandler(void*, v3_event_handler**) { return V3_OK; }
    static v3_result V3_API registerTimer(void* self, v3_timer_handler** handler, uint64_t ms);
    static v3_result V3_API unregisterTimer(void* self, v3_timer_handler** handler);

    static const HostAppVtbl kHostAppVtbl;
    static const HandlerVtbl kHandlerVtbl;
    static const FrameVtbl kFrameVtbl;
    static const RunLoopVtbl kRunLoopVtbl;

    GuiHostSide& host_;
    // Taken at construction, so the object must be built on the main thread for reportCall's
    // off-main-thread tag to be right.
    const std::thread::id mainThread_ = std::this_thread::get_id();
    // Members, so their addresses, which are handed to the plug-in, stay fixed while the heap-held
    // Vst3Gui lives.
    HostObject<HostAppVtbl> hostApp_{&kHostAppVtbl, this};
    HostObject<HandlerVtbl> handler_{&kHandlerVtbl, this};
    HostObject<FrameVtbl> frame_{&kFrameVtbl, this};
    HostObject<RunLoopVtbl> runLoop_{&kRunLoopVtbl, this};

    void* library_ = nullptr;
    bool (*moduleExit_)() = nullptr;
    // factory_, component_, processor_ and controller_ each hold one reference, released in
    // unload.
    v3_plugin_factory** factory_ = nullptr;
    v3_component** component_ = nullptr;
    v3_audio_processor** processor_ = nullptr;
    v3_edit_controller** controller_ = nullptr;
    v3_plugin_view** view_ = nullptr;
    // Whether set_active(1) succeeded; it decides whether audio starts and whether unload
    // deactivates.
    bool active_ = false;
    // Zero or below means no content scale is sent when the editor opens.
    double scale_ = 0.0;
    std::vector<Timer> timers_;
    AudioPump audio_;
};

// Entry order must match the interface declarations, since the plug-in calls these slots by
// position.
const HostAppVtbl Vst3Gui::kHostAppVtbl = {{&hostQuery, &hostRef, &hostRef}, {&getName, &createInstance}};
const HandlerVtbl Vst3Gui::kHandlerVtbl = {{&hostQuery, &hostRef, &hostRef},
                                           {&beginEdit, &performEdit, &endEdit, &restartComponent}};
const FrameVtbl Vst3Gui::kFrameVtbl = {{&hostQuery, &hostRef, &hostRef}, {&resizeView}};
const RunLoopVtbl Vst3Gui::kRunLoopVtbl = {
    {&hostQuery, &hostRef, &hostRef},
    {&registerEventHandler, &unregisterEventHandler, &registerTimer, &unregisterTimer}};

// Any of the four host objects answers for all five ids, so a plug-in holding the frame can query
// it for the run loop; an unknown id clears *obj and gives V3_NO_INTERFACE.
v3_result Vst3Gui::hostQuery(void* self, const v3_tuid iid, void** obj) {
    if (!obj) return V3_INVALID_ARG;
    *obj = nullptr;
    Vst3Gui* g = ownerOf(self);
    if (v3_tuid_match(iid, v3_funknown_iid)) {
        *obj = self;
    } else if (v3_tuid_match(iid, v3_host_application_iid)) {
        *obj = &g->hostApp_;
    } else if (v3_tuid_match(iid, v3_component_handler_iid)) {
        *obj = &g->handler_;
    } else if (v3_tuid_match(iid, v3_plugin_frame_iid)) {
        *obj = &g->frame_;
    } else if (v3_tuid_match(iid, v3_run_loop_iid)) {
        *obj = &g->runLoop_;
    }
    return *obj ? V3_OK : V3_NO_INTERFACE;
}

// Widens the ASCII name into the 16-bit units the string type holds, copying the terminating zero
// too: 11 letters fill 12 units, and the loop stops at 128 at most.
v3_result Vst3Gui::getName(void*, v3_str_128 name) {
    const char* text = "pelmor-host";
    for (int i = 0; i < 128; ++i) {
        name[i] = static_cast<int16_t>(text[i]);
        if (!text[i]) break;
    }
    return V3_OK;
}

// The host creates no objects for the plug-in, so it clears the out pointer and declines every
// request.
v3_result Vst3Gui::createInstance(void*, v3_tuid, v3_tuid, void** obj) {
    if (obj) *obj = nullptr;
    return V3_NOT_IMPLEMENTED;
}

v3_result Vst3Gui::beginEdit(void* self, v3_param_id id) {
    ownerOf(self)->reportCall("gesture begin " + std::to_string(id));
    return V3_OK;
}

v3_result Vst3Gui::performEdit(void* self, v3_param_id id, double value) {
    Vst3Gui* g = ownerOf(self);
    char line[96];
    // The report shows the plain value the controller derives from the normalized one, or the raw
    // normalized value if no controller is set yet.
    std::snprintf(line, sizeof line, "value %u %.6g", id, g->controller_ ? g->toPlain(id, value) : value);
    g->reportCall(line);
    return V3_OK;
}

v3_result Vst3Gui::endEdit(void* self, v3_param_id id) {
    ownerOf(self)->reportCall("gesture end " + std::to_string(id));
    return V3_OK;
}

v3_result Vst3Gui::restartComponent(void* self, int32_t flags) {
    ownerOf(self)->reportCall("restart " + std::to_string(flags));
    return V3_OK;
}

void Vst3Gui::reportCall(const std::string& line) {
    // VST3 wants these calls on the host's UI thread, which is this host's main thread.
    host_.report(std::this_thread::get_id() == mainThread_ ? line : line + " off-main-thread");
}

// The size comes from the rect's edges: {10, 20, 410, 320} asks for 400 by 300.
v3_result Vst3Gui::resizeView(void* self, v3_plugin_view** view, v3_view_rect* rect) {
    Vst3Gui* g = ownerOf(self);
    if (!rect || !view) return V3_INVALID_ARG;
    const int w = rect->right - rect->left;
    const int h = rect->bottom - rect->top;
    // The host window is resized first; the view is only told its new size afterwards.
    g->host_.resizeRequested(w, h);
    // A DAW resizes its window and then tells the view its new size.
    vtblOf<ViewVtbl>(view)->view.on_size(view, rect);
    return V3_OK;
}

// A zero interval becomes 1 ms, and the first firing is due one interval from now. Registering the
// same handler twice adds two entries.
v3_result Vst3Gui::registerTimer(void* self, v3_timer_handler** handler, uint64_t ms) {
    if (!handler) return V3_INVALID_ARG;
    Vst3Gui* g = ownerOf(self);
    if (ms < 1) ms = 1;
    g->timers_.push_back({handler, ms, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)});
    return V3_OK;
}

// Removes only the first entry for the handler and gives V3_INVALID_ARG when none is registered.
v3_result Vst3Gui::unregisterTimer(void* self, v3_timer_handler** handler) {
    Vst3Gui* g = ownerOf(self);
    for (auto it = g->timers_.begin(); it != g->timers_.end(); ++it) {
        if (it->handler == handler) {
            g->timers_.erase(it);
            return V3_OK;
        }
    }
    return V3_INVALID_ARG;
}

// On any failure this returns false with whatever was acquired so far still held; the destructor's
// unload releases it.
bool Vst3Gui::load(const std::string& path, std::string& error) {
    namespace fs = std::filesystem;
    std::error_code ec;
    std::string so = path;
    // A directory is taken as a bundle: "/p/Foo.vst3" resolves to
    // "/p/Foo.vst3/Contents/x86_64-linux/Foo.so".
    if (fs::is_directory(path, ec))
        so = (fs::path(path) / "Contents" / "x86_64-linux" / (fs::path(path).stem().string() + ".so")).string();
    library_ = dlopen(so.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_) {
        const char* e = dlerror();
        error = "cannot load '" + so + "': " + (e ? e : "unknown error");
        return false;
    }
    using EntryFn = bool (*)(void*);
    using FactoryFn = v3_plugin_factory** (*)();
    auto entry = reinterpret_cast<EntryFn>(dlsym(library_, "ModuleEntry"));
    moduleExit_ = reinterpret_cast<bool (*)()>(dlsym(library_, "ModuleExit"));
    auto getFactory = reinterpret_cast<FactoryFn>(dlsym(library_, "GetPluginFactory"));
    // ModuleEntry is optional but must return true when present; GetPluginFactory is required.
    if (!getFactory || (entry && !entry(library_))) {
        error = "'" + path + "' is not a VST3 module";
        return false;
    }
    factory_ = getFactory();
    if (!factory_) {
        error = "no factory";
        return false;
    }
    const auto& f = vtblOf<FactoryVtbl>(factory_)->factory;
    const int32_t n = f.num_classes(factory_);
    // The first class in the "Audio Module Class" category that can be created as a component
    // wins; the loop stops once one is made.
    for (int32_t i = 0; i < n && !component_; ++i) {
        v3_class_info info{};
        if (f.get_class_info(factory_, i, &info) != V3_OK || std::strcmp(info.category, "Audio Module Class") != 0)
            continue;
        void* obj = nullptr;
        if (f.create_instance(factory_, info.class_id, v3_component_iid, &obj) == V3_OK)
            component_ = static_cast<v3_component**>(obj);
    }
    if (!component_) {
        error = "no audio effect class could be made";
        return false;
    }
    // Initializing with hostApp_ lets the plug-in query back through hostQuery for the handler,
    // frame and run loop.
    vtblOf<ComponentVtbl>(component_)->base.initialize(component_, reinterpret_cast<v3_funknown**>(&hostApp_));
    // Only single-object plug-ins are accepted, where the component also answers as its own
    // controller and processor.
    controller_ = queryObj<v3_edit_controller>(component_, v3_edit_controller_iid);
    processor_ = queryObj<v3_audio_processor>(component_, v3_audio_processor_iid);
    if (!controller_ || !processor_) {
        error = "the component is not its own edit controller and processor";
        return false;
    }
    // The handler is installed before activation, so edits made from then on are reported.
    vtblOf<ControllerVtbl>(controller_)
        ->ctrl.set_component_handler(controller_, reinterpret_cast<v3_component_handler**>(&handler_));
    // Processing is set up as realtime 32-bit float, using AudioPump's block size and sample rate,
    // before activation.
    v3_process_setup setup{V3_REALTIME, V3_SAMPLE_32, AudioPump::kFrames, AudioPump::kRate};
    vtblOf<ProcessorVtbl>(processor_)->proc.setup_processing(processor_, &setup);
    active_ = vtblOf<ComponentVtbl>(component_)->comp.set_active(component_, 1) == V3_OK;
    if (active_) startAudio();
    return true;
}

void Vst3Gui::startAudio() {
    AudioPump::Calls calls;
    // set_processing(1) and set_processing(0) are passed as AudioPump's begin and end calls,
    // around the process calls made through block.
    calls.begin = [this] { vtblOf<ProcessorVtbl>(processor_)->proc.set_processing(processor_, 1); };
    calls.block = [this](float* const* in, float* const* out, int frames) {
        v3_audio_bus_buffers input{};
        input.num_channels = 2;
        // Bits 0 and 1 are set, flagging both input channels as silent.
        input.channel_silence_bitset = 3;
        // The bus struct takes non-const channel pointers, hence the cast.
        input.channel_buffers_32 = const_cast<float**>(in);
        v3_audio_bus_buffers output{};
        output.num_channels = 2;
        output.channel_buffers_32 = const_cast<float**>(out);
        v3_process_data data{};
        data.process_mode = V3_REALTIME;
        data.symbolic_sample_size = V3_SAMPLE_32;
        data.nframes = frames;
        data.num_input_buses = 1;
        data.num_output_buses = 1;
        data.inputs = &input;
        data.outputs = &output;
        vtblOf<ProcessorVtbl>(processor_)->proc.process(processor_, &data);
    };
    calls.end = [this] { vtblOf<ProcessorVtbl>(processor_)->proc.set_processing(processor_, 0); };
    audio_.start(std::move(calls));
}

// Teardown order matters: the editor closes and audio stops before deactivation, the handler is
// detached before terminate, and ModuleExit and dlclose come last because all the plug-in code
// lives in the library. Each step checks its pointer, so this also works after a partial load.
void Vst3Gui::unload() {
    close();
    audio_.stop();
    if (component_) {
        if (active_) vtblOf<ComponentVtbl>(component_)->comp.set_active(component_, 0);
        if (controller_) vtblOf<ControllerVtbl>(controller_)->ctrl.set_component_handler(controller_, nullptr);
        vtblOf<ComponentVtbl>(component_)->base.terminate(component_);
    }
    unrefObj(processor_);
    unrefObj(controller_);
    unrefObj(component_);
    unrefObj(factory_);
    processor_ = nullptr;
    controller_ = nullptr;
    component_ = nullptr;
    factory_ = nullptr;
    if (moduleExit_) moduleExit_();
    moduleExit_ = nullptr;
    if (library_) dlclose(library_);
    library_ = nullptr;
}

// Uses the open view, or makes a temporary one and releases it. Width and height are taken from
// the rect even when get_size fails, which leaves them 0 by 0.
bool Vst3Gui::editorSize(int& width, int& height) {
    bool made = false;
    v3_plugin_view** view = view_;
    if (!view) {
        view = vtblOf<ControllerVtbl>(controller_)->ctrl.create_view(controller_, "editor");
        made = true;
    }
    if (!view) return false;
    v3_view_rect rect{};
    const bool ok = vtblOf<ViewVtbl>(view)->view.get_size(view, &rect) == V3_OK;
    if (made) unrefObj(view);
    width = rect.right - rect.left;
    height = rect.bottom - rect.top;
    return ok;
}

bool Vst3Gui::open(unsigned long parent, std::string& error) {
    // Opening twice is a no-op that reports success.
    if (view_) return true;
    view_ = vtblOf<ControllerVtbl>(controller_)->ctrl.create_view(controller_, "editor");
    if (!view_) {
        error = "the plug-in offers no editor view";
        return false;
    }
    const auto& v = vtblOf<ViewVtbl>(view_)->view;
    if (v.is_platform_type_supported(view_, V3_VIEW_PLATFORM_TYPE_X11) != V3_OK) {
        error = "the editor view does not embed into X11 windows";
        close();
        return false;
    }
    // The frame is set before attaching, so the plug-in can request resizes or find the run loop
    // while it attaches.
    v.set_frame(view_, reinterpret_cast<v3_plugin_frame**>(&frame_));
    if (scale_ > 0.0) {
        // The content scale is sent only if the view offers that interface; the queried reference
        // is released right away.
        if (auto** scale = queryObj<v3_plugin_view_content_scale>(view_, v3_plugin_view_content_scale_iid)) {
            vtblOf<ScaleVtbl>(scale)->scale.set_content_scale_factor(scale, static_cast<float>(scale_));
            unrefObj(scale);
        }
    }
    // On refusal, close releases the view, so a later open starts over.
    if (v.attached(view_, reinterpret_cast<void*>(parent), V3_VIEW_PLATFORM_TYPE_X11) != V3_OK) {
        error = "the editor view refused the window";
        close();
        return false;
    }
    return true;
}

// Dropping the timers with the view means idle fires nothing once the editor is closed.
void Vst3Gui::close() {
    if (!view_) return;
    const auto& v = vtblOf<ViewVtbl>(view_)->view;
    v.removed(view_);
    v.set_frame(view_, nullptr);
    unrefObj(view_);
    view_ = nullptr;
    timers_.clear();
}

void Vst3Gui::parentResized(int width, int height) {
    if (!view_) return;
    // The view is given a rect at the origin with the parent's new size.
    v3_view_rect rect{0, 0, width, height};
    vtblOf<ViewVtbl>(view_)->view.on_size(view_, &rect);
}

// Each due timer is rescheduled one interval after now, not after its missed deadline: a 16 ms
// timer checked 40 ms late fires once and is next due 16 ms later.
void Vst3Gui::idle() {
    const auto now = std::chrono::steady_clock::now();
    // A timer callback may register or unregister timers: walk a copy.
    const std::vector<Timer> due = timers_;
    for (const Timer& t : due) {
        if (t.next > now) continue;
        // Every live entry with the same handler is rescheduled, so duplicate registrations of one
        // handler fire once per pass.
        for (Timer& live : timers_)
            if (live.handler == t.handler) live.next = now + std::chrono::milliseconds(live.ms);
        vtblOf<TimerVtbl>(t.handler)->timer.on_timer(t.handler);
    }
}

// Reads the controller's normalized value and converts it to plain; without a controller it gives
// false and leaves plain unchanged.
bool Vst3Gui::paramValue(uint32_t id, double& plain) {
    if (!controller_) return false;
    plain = toPlain(id, vtblOf<ControllerVtbl>(controller_)->ctrl.get_parameter_normalised(controller_, id));
    return true;
}

}  // namespace

std::unique_ptr<GuiPlugin> loadGuiVst3(const std::string& path, GuiHostSide& host, std::string& error) {
    auto g = std::make_unique<Vst3Gui>(host);
    // On failure the partly loaded object is destroyed here, and its destructor unloads whatever
    // load had acquired.
    if (!g->load(path, error)) return nullptr;
    return g;
}

}  // namespace phost::gui
