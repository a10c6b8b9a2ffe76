/*
 * Implements the host-facing editor view as three interface slots (view, content scale, timer
 * handler). Each slot holds a pointer to a static function table and a pointer back to one
 * Vst3View, so every slot pointer the host holds resolves to the same object through from(). One
 * atomic reference count covers all three slots, and the last release closes a still-attached
 * editor before deleting the view. The timer is registered in attached from the run loop of the
 * frame set earlier by setFrame; removed closes the window, tells the plug-in, then unregisters
 * the timer. Size calls go through the core's editor size helpers.
 */
#include "vst3/Vst3View.h"

#include <cstring>
#include <new>

#include "core/EditorSize.h"
#include "core/PluginCore.h"
#include "vst3/Vst3Plugin.h"

namespace fw::vst3 {
namespace {

// Drops one host reference; null is ignored, so a frame or run loop that was never set may be
// passed.
void releaseUnknown(void* obj) {
    if (obj) VtblOf<v3_funknown>(obj)->unref(obj);
}

int rectWidth(const v3_view_rect& r) { return r.right - r.left; }
int rectHeight(const v3_view_rect& r) { return r.bottom - r.top; }

}  // namespace

// Every table starts with the same three unknown entries, so queries and reference counting reach
// the same object from any slot.
const PluginViewVtbl Vst3View::kViewVtbl = {
    {&Vst3View::queryInterface, &Vst3View::addRef, &Vst3View::release},
    {&Vst3View::isPlatformTypeSupported, &Vst3View::attached, &Vst3View::removed, &Vst3View::onWheel,
     &Vst3View::onKeyDown, &Vst3View::onKeyUp, &Vst3View::getSize, &Vst3View::onSize, &Vst3View::onFocus,
     &Vst3View::setFrame, &Vst3View::canResize, &Vst3View::checkSizeConstraint},
};

const ContentScaleVtbl Vst3View::kScaleVtbl = {
    {&Vst3View::queryInterface, &Vst3View::addRef, &Vst3View::release},
    {&Vst3View::setContentScaleFactor},
};

const TimerHandlerVtbl Vst3View::kTimerVtbl = {
    {&Vst3View::queryInterface, &Vst3View::addRef, &Vst3View::release},
    {&Vst3View::onTimer},
};

Vst3View::Vst3View(Vst3Plugin* plugin)
    : view_{&kViewVtbl, this}, scale_{&kScaleVtbl, this}, timer_{&kTimerVtbl, this}, plugin_(plugin) {
    // The view holds a plug-in reference for its whole lifetime; the destructor drops it, after
    // releasing the frame.
    plugin_->retain();
}

Vst3View::~Vst3View() {
    releaseUnknown(frame_);
    plugin_->drop();
}

v3_plugin_view** Vst3View::create(Vst3Plugin* plugin, const char* name) {
    if (!plugin || !plugin->core() || !name || std::strcmp(name, "editor") != 0) return nullptr;
    if (!plugin->core()->getConfig().hasEditor()) return nullptr;
    auto* view = new (std::nothrow) Vst3View(plugin);
    if (!view) return nullptr;
    // The host gets the address of view_, whose first field is the table pointer as the ABI
    // expects.
    return reinterpret_cast<v3_plugin_view**>(&view->view_);
}

v3_result Vst3View::queryInterface(void* self, const v3_tuid iid, void** obj) {
    if (!obj) return V3_INVALID_ARG;
    *obj = nullptr;
    if (!iid) return V3_INVALID_ARG;
    Vst3View* v = from(self);
    Slot* slot = nullptr;
    // The unknown IID maps to the view slot.
    if (IidEqual(iid, v3_funknown_iid) || IidEqual(iid, v3_plugin_view_iid))
        slot = &v->view_;
    else if (IidEqual(iid, v3_plugin_view_content_scale_iid))
        slot = &v->scale_;
    else if (IidEqual(iid, v3_timer_handler_iid))
        slot = &v->timer_;
    if (!slot) return V3_NO_INTERFACE;
    // Each successful query adds one reference, which the host balances with release on the
    // returned slot.
    v->refCount_.fetch_add(1, std::memory_order_relaxed);
    *obj = slot;
    return V3_OK;
}

uint32_t Vst3View::addRef(void* self) { return from(self)->refCount_.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32_t Vst3View::release(void* self) {
    Vst3View* v = from(self);
    const uint32_t left = v->refCount_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) {
        // A host that drops the view without `removed` still gets the editor closed.
        if (v->attached_) removed(&v->view_);
        delete v;
    }
    return left;
}

v3_result Vst3View::isPlatformTypeSupported(void*, const char* type) {
    return (type && std::strcmp(type, V3_VIEW_PLATFORM_TYPE_X11) == 0) ? V3_OK : V3_FALSE;
}

v3_result Vst3View::attached(void* self, void* parent, const char* type) {
    Vst3View* v = from(self);
    if (!parent || isPlatformTypeSupported(self, type) != V3_OK) return V3_INVALID_ARG;
    // A second attach without removed first closes the earlier editor and timer, so neither is
    // left behind.
    if (v->attached_) removed(self);
    bool viaTimer = false;
    if (v->frame_) {
        void* loop = nullptr;
        // With no frame, no run loop or a failed registration, viaTimer stays false.
        if (VtblOf<v3_funknown>(v->frame_)->query_interface(v->frame_, v3_run_loop_iid, &loop) == V3_OK && loop) {
            auto** runLoop = static_cast<v3_run_loop**>(loop);
            auto** handler = reinterpret_cast<v3_timer_handler**>(&v->timer_);
            // On success the run loop reference from query_interface is kept in runLoop_ until
            // stopTimer releases it; on failure it is released at once.
            if (VtblOf<RunLoopVtbl>(runLoop)->loop.register_timer(runLoop, handler, kTimerMs) == V3_OK) {
                v->runLoop_ = runLoop;
                viaTimer = true;
            } else {
                releaseUnknown(runLoop);
            }
        }
    }
    // viewAttached runs before OpenWindow, while removed calls viewRemoved after CloseWindow.
    v->plugin_->viewAttached(v, viaTimer);
    const bool opened = v->plugin_->core()->OpenWindow(parent) != nullptr;
    // Attached either way, so that `removed` (or the last release) closes whatever the editor
    // made; the host hears whether it opened.
    v->attached_ = true;
    return opened ? V3_OK : V3_FALSE;
}

v3_result Vst3View::removed(void* self) {
    Vst3View* v = from(self);
    // A second removed, or one after release already closed the editor, returns false and does
    // nothing.
    if (!v->attached_) return V3_FALSE;
    v->attached_ = false;
    // The editor's thread is stopped first, so nothing is queued after the last delivery.
    v->plugin_->core()->CloseWindow();
    v->plugin_->viewRemoved();
    v->stopTimer();
    return V3_OK;
}

void Vst3View::stopTimer() {
    if (!runLoop_) return;
    VtblOf<RunLoopVtbl>(runLoop_)->loop.unregister_timer(runLoop_, reinterpret_cast<v3_timer_handler**>(&timer_));
    releaseUnknown(runLoop_);
    runLoop_ = nullptr;
}

// Wheel and key events are reported as not handled.
v3_result Vst3View::onWheel(void*, float) { return V3_FALSE; }
v3_result Vst3View::onKeyDown(void*, int16_t, int16_t, int16_t) { return V3_FALSE; }
v3_result Vst3View::onKeyUp(void*, int16_t, int16_t, int16_t) { return V3_FALSE; }
v3_result Vst3View::onFocus(void*, v3_bool) { return V3_OK; }
v3_result Vst3View::canResize(void*) { return V3_TRUE; }

v3_result Vst3View::getSize(void* self, v3_view_rect* rect) {
    if (!rect) return V3_INVALID_ARG;
    int w = 0;
    int h = 0;
    editorSizeForHost(*from(self)->plugin_->core(), w, h);
    rect->left = 0;
    rect->top = 0;
    rect->right = w;
    rect->bottom = h;
    return V3_OK;
}

v3_result Vst3View::onSize(void* self, v3_view_rect* rect) {
    if (!rect) return V3_INVALID_ARG;
    const int w = rectWidth(*rect);
    const int h = rectHeight(*rect);
    // Empty or inverted rectangles are rejected; for example left 100 and right 100 give width 0.
    if (w <= 0 || h <= 0) return V3_INVALID_ARG;
    PluginCore* core = from(self)->plugin_->core();
    // The editor follows its parent window whatever its size; what the host reads back is the
    // size it would accept.
    int acceptedW = w;
    int acceptedH = h;
    constrainEditorSize(*core, acceptedW, acceptedH);
    core->setEditorSize(acceptedW, acceptedH);
    // The stored size is the constrained one, but the window is resized to the raw width and
    // height.
    core->OnParentWindowResize(w, h);
    return V3_OK;
}

v3_result Vst3View::setFrame(void* self, v3_plugin_frame** frame) {
    Vst3View* v = from(self);
    // The new frame is referenced before the old one is released, so setting the same frame again
    // never drops its last reference in between.
    if (frame) VtblOf<v3_funknown>(frame)->ref(frame);
    releaseUnknown(v->frame_);
    v->frame_ = frame;
    return V3_OK;
}

v3_result Vst3View::checkSizeConstraint(void* self, v3_view_rect* rect) {
    if (!rect) return V3_INVALID_ARG;
    int w = rectWidth(*rect);
    int h = rectHeight(*rect);
    constrainEditorSize(*from(self)->plugin_->core(), w, h);
    // The origin is kept and the constrained width and height are added back to it.
    rect->right = rect->left + w;
    rect->bottom = rect->top + h;
    return V3_OK;
}

v3_result Vst3View::setContentScaleFactor(void* self, float factor) {
    from(self)->plugin_->core()->setEditorScale(factor);
    return V3_OK;
}

// Runs every kTimerMs on the host's UI thread.
void Vst3View::onTimer(void* self) { from(self)->plugin_->drainUiCalls(); }

bool Vst3View::resizeViaFrame(int width, int height) {
    // Without a frame there is no host to ask, so the request fails; the rectangle sent is
    // anchored at 0,0.
    if (!frame_ || width <= 0 || height <= 0) return false;
    v3_view_rect rect{0, 0, width, height};
    return VtblOf<PlugFrameVtbl>(frame_)->frame.resize_view(frame_, reinterpret_cast<v3_plugin_view**>(&view_),
                                                            &rect) == V3_OK;
}

}  // namespace fw::vst3
