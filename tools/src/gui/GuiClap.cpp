// The GUI host's CLAP side: loads the module, makes one instance, activates it, processes
// silence on an audio thread of its own and embeds its GUI (API "x11", embedded) into the
// host's X11 window. Main-thread callbacks the plug-in asks for and its resize requests (which
// may come from any thread) are served from the host's main loop; while the audio thread runs,
// parameter changes leave the plug-in through its process call, otherwise through a flush.

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "gui/GuiAudio.h"
#include "gui/GuiPlugin.h"

// NOLINTBEGIN(readability-identifier-naming)
#include <clap/entry.h>
#include <clap/events.h>
#include <clap/ext/gui.h>
#include <clap/ext/params.h>
#include <clap/plugin-factory.h>
#include <clap/process.h>
#include <clap/host.h>
// NOLINTEND(readability-identifier-naming)

namespace phost::gui {
namespace {

// Hosts one CLAP plug-in instance for the GUI host. The plug-in calls back through static
// functions that find this object via host_data. Requests that may arrive on any thread only set
// atomic flags or pendingResize_, and idle() on the main loop acts on them later.
class ClapGuiHost final : public GuiPlugin {
public:
    explicit ClapGuiHost(GuiHostSide& host);
    ~ClapGuiHost() override { unload(); }

    bool load(const std::string& path, std::string& error);

    const char* formatName() const override { return "clap"; }
    bool editorSize(int& width, int& height) override;
    void setScale(double factor) override { scale_ = factor; }
    bool open(unsigned long parent, std::string& error) override;
    void close() override;
    bool isOpen() const override { return open_; }
    void parentResized(int width, int height) override;
    void idle() override;
    bool paramValue(uint32_t id, double& plain) override;

private:
    void startAudio();
    void unload();
    // Casts host_data back to the object. This holds only for clapHost_, whose host_data the
    // constructor sets to this.
    static ClapGuiHost* self(const clap_host_t* host) { return static_cast<ClapGuiHost*>(host->host_data); }
    static const void* getExtension(const clap_host_t* host, const char* id);
    static void requestRestart(const clap_host_t*) {}
    static void requestProcess(const clap_host_t*) {}
    // Only records the request. on_main_thread runs on the next idle() call on the main loop, not
    // inside this callback.
    static void requestCallback(const clap_host_t* host) { self(host)->callbackWanted_.store(true); }
    static void paramsRescan(const clap_host_t*, clap_param_rescan_flags) {}
    static void paramsClear(const clap_host_t*, clap_id, clap_param_clear_flags) {}
    static void paramsRequestFlush(const clap_host_t* host) { self(host)->flushWanted_.store(true); }
    static void guiResizeHintsChanged(const clap_host_t*) {}
    static bool guiRequestResize(const clap_host_t* host, uint32_t width, uint32_t height);
    static bool guiRequestShow(const clap_host_t*) { return false; }
    static bool guiRequestHide(const clap_host_t*) { return false; }
    static void guiClosed(const clap_host_t*, bool) {}
    // The input event list is always empty, so every process call and every flush receives no
    // incoming events.
    static uint32_t inSize(const clap_input_events_t*) { return 0; }
    static const clap_event_header_t* inGet(const clap_input_events_t*, uint32_t) { return nullptr; }
    static bool outTryPush(const clap_output_events_t* list, const clap_event_header_t* event);

    GuiHostSide& host_;
    clap_host_t clapHost_{};
    clap_host_params_t hostParams_{&paramsRescan, &paramsClear, &paramsRequestFlush};
    clap_host_gui_t hostGui_{&guiResizeHintsChanged, &guiRequestResize, &guiRequestShow, &guiRequestHide, &guiClosed};
    clap_input_events_t inEvents_{nullptr, &inSize, &inGet};
    clap_output_events_t outEvents_{};

    void* library_ = nullptr;
    const clap_plugin_entry_t* entry_ = nullptr;
    const clap_plugin_t* plugin_ = nullptr;
    const clap_plugin_gui_t* gui_ = nullptr;
    const clap_plugin_params_t* params_ = nullptr;
    bool active_ = false;
    // created_ is true from a successful gui create until destroy. open_ becomes true only once
    // set_parent has succeeded and show has been called, so created_ can be true while open_ is
    // false.
    bool created_ = false;
    bool open_ = false;
    // Zero or less means no scale is passed to the plug-in. open() applies only a positive factor,
    // and only before set_parent.
    double scale_ = 0.0;
    std::atomic<bool> flushWanted_{false};
    std::atomic<bool> callbackWanted_{false};
    // The latest size the plug-in asked for, width << 32 | height; 0 when none is pending.
    std::atomic<uint64_t> pendingResize_{0};
    AudioPump audio_;
    // Samples processed since the audio thread began. Only the block callback reads or writes it,
    // so it rises by 512 per block.
    uint64_t steadyTime_ = 0;
};

// host_data = this is what lets every static callback reach this object. outEvents_.ctx = this
// does the same for outTryPush.
ClapGuiHost::ClapGuiHost(GuiHostSide& host) : host_(host) {
    clapHost_.clap_version = CLAP_VERSION;
    clapHost_.host_data = this;
    clapHost_.name = "pelmor-host";
    clapHost_.vendor = "pelmor";
    clapHost_.url = "";
    clapHost_.version = "1";
    clapHost_.get_extension = &getExtension;
    clapHost_.request_restart = &requestRestart;
    clapHost_.request_process = &requestProcess;
    clapHost_.request_callback = &requestCallback;
    outEvents_.ctx = this;
    outEvents_.try_push = &outTryPush;
}

// Returns the addresses of member tables, so they stay valid as long as this object exists. Any
// extension other than params and gui yields null.
const void* ClapGuiHost::getExtension(const clap_host_t* host, const char* id) {
    if (!id) return nullptr;
    if (!std::strcmp(id, CLAP_EXT_PARAMS)) return &self(host)->hostParams_;
    if (!std::strcmp(id, CLAP_EXT_GUI)) return &self(host)->hostGui_;
    return nullptr;
}

// May run on any thread. A zero side is refused because 0 in pendingResize_ means nothing is
// pending. For example, 800x600 is stored as (800 << 32) | 600 and idle() splits it back. A newer
// request overwrites an older one that has not yet been handled.
bool ClapGuiHost::guiRequestResize(const clap_host_t* host, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return false;
    self(host)->pendingResize_.store((static_cast<uint64_t>(width) << 32) | height);
    return true;
}

// Runs on the audio thread during process or on the main thread during flush. Events outside the
// core space and unlisted types are dropped. Known ones become report lines such as "gesture begin
// 5" or "value 5 0.5". It always returns true, so the plug-in never sees a full queue.
bool ClapGuiHost::outTryPush(const clap_output_events_t* list, const clap_event_header_t* event) {
    auto* g = static_cast<ClapGuiHost*>(list->ctx);
    if (!event || event->space_id != CLAP_CORE_EVENT_SPACE_ID) return true;
    char line[96];
    if (event->type == CLAP_EVENT_PARAM_GESTURE_BEGIN || event->type == CLAP_EVENT_PARAM_GESTURE_END) {
        const auto* e = reinterpret_cast<const clap_event_param_gesture_t*>(event);
        std::snprintf(line, sizeof line, "gesture %s %u",
                      event->type == CLAP_EVENT_PARAM_GESTURE_BEGIN ? "begin" : "end", e->param_id);
        g->host_.report(line);
    } else if (event->type == CLAP_EVENT_PARAM_VALUE) {
        const auto* e = reinterpret_cast<const clap_event_param_value_t*>(event);
        std::snprintf(line, sizeof line, "value %u %.6g", e->param_id, e->value);
        g->host_.report(line);
    }
    return true;
}

// The steps run in a fixed order: dlopen, clap_entry, entry init, factory, the first descriptor,
// create, plugin init, extension lookup, activate. Whatever was acquired before a failure stays in
// the members and is released by unload() when the object is destroyed.
bool ClapGuiHost::load(const std::string& path, std::string& error) {
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library_) {
        const char* e = dlerror();
        error = "cannot load '" + path + "': " + (e ? e : "unknown error");
        return false;
    }
    entry_ = static_cast<const clap_plugin_entry_t*>(dlsym(library_, "clap_entry"));
    // entry_ is cleared here so that unload() never calls deinit on an entry that was missing or
    // whose init failed.
    if (!entry_ || !entry_->init(path.c_str())) {
        entry_ = nullptr;
        error = "'" + path + "' is not a CLAP module";
        return false;
    }
    const auto* factory = static_cast<const clap_plugin_factory_t*>(entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
    // Only the factory's first plug-in is ever used, and a factory with no plug-ins counts as a
    // failure.
    const clap_plugin_descriptor_t* descriptor =
        factory && factory->get_plugin_count(factory) > 0 ? factory->get_plugin_descriptor(factory, 0) : nullptr;
    plugin_ = descriptor ? factory->create_plugin(factory, &clapHost_, descriptor->id) : nullptr;
    if (!plugin_ || !plugin_->init(plugin_)) {
        error = "the plug-in could not be made";
        if (plugin_) plugin_->destroy(plugin_);
        plugin_ = nullptr;
        return false;
    }
    gui_ = static_cast<const clap_plugin_gui_t*>(plugin_->get_extension(plugin_, CLAP_EXT_GUI));
    params_ = static_cast<const clap_plugin_params_t*>(plugin_->get_extension(plugin_, CLAP_EXT_PARAMS));
    // Activation uses 48000 Hz with between 1 and 512 frames per block. If it fails, load still
    // succeeds but no audio thread runs. idle() then sends flush requests itself.
    active_ = plugin_->activate(plugin_, AudioPump::kRate, 1, AudioPump::kFrames);
    if (active_) startAudio();
    return true;
}

// The three lambdas capture this and run on the pump's thread. start_processing and
// stop_processing bracket every process call made there.
void ClapGuiHost::startAudio() {
    AudioPump::Calls calls;
    calls.begin = [this] {
        if (plugin_->start_processing) plugin_->start_processing(plugin_);
    };
    calls.block = [this](float* const* in, float* const* out, int frames) {
        clap_audio_buffer_t input{};
        // const_cast is needed because clap_audio_buffer_t takes float**. The pump zeroes the
        // inputs before each block and never reads the outputs.
        input.data32 = const_cast<float**>(in);
        input.channel_count = 2;
        clap_audio_buffer_t output{};
        output.data32 = const_cast<float**>(out);
        output.channel_count = 2;
        clap_process_t process{};
        // steady_time counts samples, so the blocks carry 0, 512, 1024 and so on.
        process.steady_time = static_cast<int64_t>(steadyTime_);
        process.frames_count = static_cast<uint32_t>(frames);
        process.audio_inputs = &input;
        process.audio_outputs = &output;
        process.audio_inputs_count = 1;
        process.audio_outputs_count = 1;
        process.in_events = &inEvents_;
        process.out_events = &outEvents_;
        plugin_->process(plugin_, &process);
        steadyTime_ += static_cast<uint64_t>(frames);
    };
    calls.end = [this] {
        if (plugin_->stop_processing) plugin_->stop_processing(plugin_);
    };
    audio_.start(std::move(calls));
}

// The order matters. The GUI is closed first. Then the audio thread is stopped, and its end call
// runs stop_processing, all before deactivate. Only then come destroy, deinit and dlclose. Each
// pointer is cleared after use, so a second call finds nothing left to free.
void ClapGuiHost::unload() {
    close();
    audio_.stop();
    if (plugin_) {
        if (active_) plugin_->deactivate(plugin_);
        plugin_->destroy(plugin_);
    }
    plugin_ = nullptr;
    if (entry_) entry_->deinit();
    entry_ = nullptr;
    if (library_) dlclose(library_);
    library_ = nullptr;
}

// When no GUI exists yet, a temporary one is created just to ask its size and is destroyed
// afterwards. An open GUI is asked directly. The result is false if the plug-in has no GUI
// extension, create fails or get_size fails.
bool ClapGuiHost::editorSize(int& width, int& height) {
    if (!gui_) return false;
    bool made = false;
    if (!created_) {
        if (!gui_->create(plugin_, CLAP_WINDOW_API_X11, false)) return false;
        made = true;
    }
    uint32_t w = 0;
    uint32_t h = 0;
    const bool ok = gui_->get_size(plugin_, &w, &h);
    if (made) gui_->destroy(plugin_);
    width = static_cast<int>(w);
    height = static_cast<int>(h);
    return ok;
}

bool ClapGuiHost::open(unsigned long parent, std::string& error) {
    if (open_) return true;
    // Calling open() again while the GUI is open returns true without doing anything. The only API
    // tried is embedded X11.
    if (!gui_ || !gui_->is_api_supported(plugin_, CLAP_WINDOW_API_X11, false)) {
        error = "the plug-in offers no embedded X11 GUI";
        return false;
    }
    if (!gui_->create(plugin_, CLAP_WINDOW_API_X11, false)) {
        error = "the plug-in refused to create its GUI";
        return false;
    }
    created_ = true;
    if (scale_ > 0.0) gui_->set_scale(plugin_, scale_);
    clap_window_t window{};
    window.api = CLAP_WINDOW_API_X11;
    window.x11 = parent;
    // On failure, close() destroys the GUI it just created. Because open_ is still false, hide is
    // skipped.
    if (!gui_->set_parent(plugin_, &window)) {
        error = "the plug-in refused the window";
        close();
        return false;
    }
    gui_->show(plugin_);
    open_ = true;
    return true;
}

void ClapGuiHost::close() {
    if (!created_) return;
    // hide is called only if show was reached; a GUI that was created but never shown is just
    // destroyed.
    if (open_) gui_->hide(plugin_);
    gui_->destroy(plugin_);
    created_ = false;
    open_ = false;
    idle();  // what the editor sent before it closed
}

// Ignored unless the GUI is open and both sides are positive.
void ClapGuiHost::parentResized(int width, int height) {
    if (!open_ || width <= 0 || height <= 0) return;
    gui_->set_size(plugin_, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
}

// Runs on the main loop. Each flag is cleared by exchange, so each request is handled once. A
// request set after the exchange waits for the next call.
void ClapGuiHost::idle() {
    if (!plugin_) return;
    // A processing plug-in sends its changes with the next block; a flush belongs to the audio
    // thread then.
    if (flushWanted_.exchange(false) && !audio_.running() && params_ && params_->flush)
        params_->flush(plugin_, &inEvents_, &outEvents_);
    // on_main_thread runs here, on the main thread, answering an earlier request_callback.
    if (callbackWanted_.exchange(false)) plugin_->on_main_thread(plugin_);
    // The host hears of the size first. The plug-in's GUI gets set_size only if it is open. A
    // request that arrives while the GUI is closed still reaches the host.
    if (const uint64_t size = pendingResize_.exchange(0)) {
        const int w = static_cast<int>(size >> 32);
        const int h = static_cast<int>(size & 0xFFFFFFFFu);
        host_.resizeRequested(w, h);
        if (open_) gui_->set_size(plugin_, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    }
}

// Returns false when the plug-in has no params extension, lacks get_value, or get_value fails.
bool ClapGuiHost::paramValue(uint32_t id, double& plain) {
    return params_ && params_->get_value && params_->get_value(plugin_, id, &plain);
}

}  // namespace

// On failure the partly loaded object is destroyed here, and its destructor's unload() releases
// whatever load acquired.
std::unique_ptr<GuiPlugin> loadGuiClap(const std::string& path, GuiHostSide& host, std::string& error) {
    auto g = std::make_unique<ClapGuiHost>(host);
    if (!g->load(path, error)) return nullptr;
    return g;
}

}  // namespace phost::gui
