#pragma once

#include <pthread.h>

#include <atomic>

#include "vst3/Vst3Abi.h"

namespace fw::vst3 {

class Vst3Plugin;

// NOLINTBEGIN(readability-identifier-naming)
struct ContentScaleVtbl {
    v3_funknown unknown;
    v3_plugin_view_content_scale scale;
};
struct TimerHandlerVtbl {
    v3_funknown unknown;
    v3_timer_handler timer;
};
struct RunLoopVtbl {
    v3_funknown unknown;
    v3_run_loop loop;
};
struct PlugFrameVtbl {
    v3_funknown unknown;
    v3_plugin_frame frame;
};
// NOLINTEND(readability-identifier-naming)

// The editor's view ("editor"): embeds into an X11 window only. On `attached` it takes the
// host's run loop from the frame and registers a timer; from then on the calls the editor's
// thread makes towards the host (parameter gestures and edits, resize requests) are queued
// by the plug-in object and delivered from that timer on the host's UI thread, in order.
// Without a run loop they go to the host from the calling thread, as before the view existed.
class Vst3View {
public:
    // Null for any name other than "editor" or when the plug-in has no editor.
    static v3_plugin_view** create(Vst3Plugin* plugin, const char* name);

    // Asks the host frame for a new size (host's UI thread, or any thread without a run loop).
    bool resizeViaFrame(int width, int height);
    // Timer interval of the delivery, in ms.
    static constexpr uint64_t kTimerMs = 15;

private:
    explicit Vst3View(Vst3Plugin* plugin);
    ~Vst3View();

    struct Slot {
        const void* vtbl;
        Vst3View* owner;
    };
    static Vst3View* from(void* self) { return static_cast<Slot*>(self)->owner; }

    static v3_result queryInterface(void* self, const v3_tuid iid, void** obj);
    static uint32_t addRef(void* self);
    static uint32_t release(void* self);
    static v3_result isPlatformTypeSupported(void* self, const char* type);
    static v3_result attached(void* self, void* parent, const char* type);
    static v3_result removed(void* self);
    static v3_result onWheel(void* self, float distance);
    static v3_result onKeyDown(void* self, int16_t keyChar, int16_t keyCode, int16_t modifiers);
    static v3_result onKeyUp(void* self, int16_t keyChar, int16_t keyCode, int16_t modifiers);
    static v3_result getSize(void* self, v3_view_rect* rect);
    static v3_result onSize(void* self, v3_view_rect* rect);
    static v3_result onFocus(void* self, v3_bool state);
    static v3_result setFrame(void* self, v3_plugin_frame** frame);
    static v3_result canResize(void* self);
    static v3_result checkSizeConstraint(void* self, v3_view_rect* rect);
    static v3_result setContentScaleFactor(void* self, float factor);
    static void onTimer(void* self);

    void stopTimer();

    static const PluginViewVtbl kViewVtbl;
    static const ContentScaleVtbl kScaleVtbl;
    static const TimerHandlerVtbl kTimerVtbl;

    Slot view_;
    Slot scale_;
    Slot timer_;
    std::atomic<uint32_t> refCount_{1};
    Vst3Plugin* plugin_;
    v3_plugin_frame** frame_ = nullptr;
    v3_run_loop** runLoop_ = nullptr;
    bool attached_ = false;
};

}  // namespace fw::vst3
