/*
 * Draws the editor on its own thread and keeps it sized to the host's window. The geometry helpers
 * are pure functions: they fit the design size into the drawing area, centre a clamped surface in
 * the parent, work out the drawable overlap while a resize is pending, and turn a pointer drag
 * into a window size. Open starts a thread that builds a pugl world and a GL view, inside a holder
 * X window when there is a parent. Open waits, with a time limit, for the set-up result that
 * finishSetup publishes. The thread then loops at about 60 Hz, or shows a plain X text message
 * when GL is missing, and tears everything down when `running_` is cleared. pugl events reach
 * onEvent through onPuglEvent; input goes to `controller_`, and exposes draw with NanoVG.
 */
#include "PelmorUI.h"

#include <X11/Xlib.h>
#include <nanovg.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "EditorLink.h"
#include "NanoVgGl.h"
#include "XErrorTrap.h"
#include "pmui/Hints.h"
#include "pmui/Panel.h"
#include "pmui/PanelState.h"

// The GL back end's entry point; pugl/gl.h is not included here so that the system GL headers
// stay out of everything but NanoVgGl.cpp.
const PuglBackend* puglGlBackend();

namespace pmui {

// Uses one scale for both axes, the smaller ratio, and centres the result. For example, an area
// twice the design width and equal to the design height gives scale 1, an x offset of half the
// design width and a y offset of 0. A zero or non-finite size falls back to scale 1.
ViewTransform viewTransform(float drawWidth, float drawHeight) {
    ViewTransform t;
    const float s = std::min(drawWidth / kDesignWidth, drawHeight / kDesignHeight);
    t.scale = (s > 0.0F && std::isfinite(s)) ? s : 1.0F;
    t.offsetX = (drawWidth - kDesignWidth * t.scale) / 2.0F;
    t.offsetY = (drawHeight - kDesignHeight * t.scale) / 2.0F;
    return t;
}

// When the sizes are equal, the whole own window is drawn and nothing needs resizing.
ParentFollow followParent(int parentWidth, int parentHeight, int ownWidth, int ownHeight) {
    ParentFollow f;
    if (ownWidth == parentWidth && ownHeight == parentHeight) {
        f.area = {static_cast<float>(ownWidth), static_cast<float>(ownHeight), static_cast<float>(ownWidth),
                  static_cast<float>(ownHeight)};
        return f;
    }
    // Until the configure event of the resize arrives, draw only where both windows overlap.
    f.resizeOwn = true;
    // The first two values are the overlap and the last two the own window's size. For example, a
    // parent of 800x600 and an own window of 1000x500 give 800, 500, 1000, 500.
    f.area = {static_cast<float>(std::min(parentWidth, ownWidth)),
              static_cast<float>(std::min(parentHeight, ownHeight)), static_cast<float>(ownWidth),
              static_cast<float>(ownHeight)};
    return f;
}

// Each side is clamped to between 1 and its maximum, and any excess is split evenly on both sides.
// A parent width of 0 gives width 1 at x 0, because (0 - 1) / 2 is 0 in integer division.
SurfaceRect surfaceIn(int parentWidth, int parentHeight) {
    SurfaceRect r;
    r.width = std::clamp(parentWidth, 1, kMaxSurfaceWidth);
    r.height = std::clamp(parentHeight, 1, kMaxSurfaceHeight);
    r.x = std::max(0, (parentWidth - r.width) / 2);
    r.y = std::max(0, (parentHeight - r.height) / 2);
    return r;
}

// render skips a frame when either side of the area is under 2 pixels.
bool frameDrawable(const DrawArea& area) { return area.drawWidth >= 2.0F && area.drawHeight >= 2.0F; }

// GL counts the viewport from the bottom, so an area drawn at the top of a taller surface needs
// the height difference as its y. For example, a surface of 600 and a drawing of 500 give 100, and
// a negative difference gives 0.
int viewportY(float surfaceHeight, float drawHeight) {
    const float y = surfaceHeight - drawHeight;
    return y > 0.0F ? static_cast<int>(y) : 0;
}

// Records the drag's start point and the pixel size at the current scale, which the first motion's
// dead band is measured against.
void beginResizeDrag(ResizeDrag& drag, float pointerX, float currentScale) {
    drag.resizing = true;
    drag.resizeStartX = pointerX;
    drag.resizeStartScale = currentScale;
    drag.resizeLastWidth = std::max(1, static_cast<int>(currentScale * kDesignWidth));
    drag.resizeLastHeight = std::max(1, static_cast<int>(currentScale * kDesignHeight));
}

// Dragging one design width to the right adds 1 to the scale, and the scale is clamped to the
// resize limits. The logical size is the pixel size divided by the window scale factor. For
// example, 1000 pixels at factor 2 give 500. An invalid factor counts as 1.
ResizeStep resizeDragMotion(ResizeDrag& drag, float pointerX, double windowScaleFactor) {
    ResizeStep r;
    if (!drag.resizing || !std::isfinite(pointerX)) return r;
    float s = drag.resizeStartScale + (pointerX - drag.resizeStartX) / kDesignWidth;
    if (!std::isfinite(s)) return r;
    s = std::clamp(s, kMinResizeScale, kMaxResizeScale);
    const int w = std::max(0, static_cast<int>(kDesignWidth * s));
    const int h = std::max(0, static_cast<int>(kDesignHeight * s));
    const double factor = (windowScaleFactor > 0.0 && std::isfinite(windowScaleFactor)) ? windowScaleFactor : 1.0;
    int logicalW = static_cast<int>(w / factor);
    int logicalH = static_cast<int>(h / factor);
    if (logicalW <= 0) logicalW = 1;
    if (logicalH <= 0) logicalH = 1;
    // Inside the dead band nothing is returned and the last size stays put, so small moves add up
    // until they pass the band.
    if (std::abs(w - drag.resizeLastWidth) <= kResizeDeadBand && std::abs(h - drag.resizeLastHeight) <= kResizeDeadBand)
        return r;
    drag.resizeLastWidth = w;
    drag.resizeLastHeight = h;
    r.changed = true;
    r.pixelWidth = w;
    r.pixelHeight = h;
    r.logicalWidth = logicalW;
    r.logicalHeight = logicalH;
    return r;
}

}  // namespace pmui

namespace {

// Process-wide counts reported by stats(). A thread counts from Open until threadFunc ends, and a
// view counts while a pugl view exists.
std::atomic<int> liveViews{0};
std::atomic<int> liveThreads{0};

// Events that arrive before setup sets the handle, or that have no event, are ignored.
PuglStatus onPuglEvent(PuglView* view, const PuglEvent* event) {
    auto* ui = static_cast<PelmorUI*>(puglGetHandle(view));
    if (!ui || !event) return PUGL_SUCCESS;
    return static_cast<PuglStatus>(ui->onEvent(*event));
}

Display* displayOf(PuglWorld* world) { return world ? static_cast<Display*>(puglGetNativeWorld(world)) : nullptr; }

// Whether `window` exists on the server (errors are trapped by the caller's XErrorTrap).
bool windowExists(Display* display, Window window) {
    // XGetWindowAttributes returns zero when the request fails.
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, window, &attributes) != 0;
}

}  // namespace

PelmorUIStats PelmorUI::stats() {
    PelmorUIStats s;
    s.liveViews = liveViews.load();
    s.liveThreads = liveThreads.load();
    return s;
}

// The hint function is set once here and stays set for the object's whole life.
PelmorUI::PelmorUI() { controller_.setHintFunction(&pmui::controlHint); }

// Close joins the thread, so destruction waits until the editor thread has torn down.
PelmorUI::~PelmorUI() { Close(); }

// A second Open while the editor runs returns true and changes nothing, not even the plugin link.
bool PelmorUI::Open(void* parent, int width, int height, pelmor::EditorLink* plugin) {
    if (running_.load(std::memory_order_acquire)) return true;
    // A thread whose set-up failed has ended by itself; reap it before starting anew.
    if (thread_.joinable()) thread_.join();
    // Sizes below 1 fall back to the design size.
    if (width < 1) width = static_cast<int>(pmui::kDesignWidth);
    if (height < 1) height = static_cast<int>(pmui::kDesignHeight);
    // The link, the frame count and a Pending result are all stored before `running_` and the
    // thread start, so the thread and the wait below never see the previous open's values.
    plugin_.store(plugin, std::memory_order_release);
    framesDrawn_.store(0, std::memory_order_relaxed);
    lastSetup_.store(SetupResult::Pending, std::memory_order_release);
    running_.store(true, std::memory_order_release);
    // Decremented by threadFunc when the thread finishes.
    liveThreads.fetch_add(1);
    thread_ = std::thread(&PelmorUI::threadFunc, this, reinterpret_cast<std::uintptr_t>(parent), width, height);
    // The host can only be told that the editor did not open while it is still asking. The
    // set-up takes nothing the host's threads hold; the bound covers a server that does not
    // answer, and then the editor counts as open.
    std::unique_lock<std::mutex> lock(setupMutex_);
    // Wakes on the result from finishSetup, or gives up after kSetupWaitMs with the result still
    // Pending.
    setupDone_.wait_for(lock, std::chrono::milliseconds(kSetupWaitMs),
                        [this] { return lastSetup_.load(std::memory_order_acquire) != SetupResult::Pending; });
    const SetupResult result = lastSetup_.load(std::memory_order_acquire);
    // NoDisplay, BadParent, ViewFailed and NoGl report failure to the host, even when NoGl goes on
    // to show its message.
    return result == SetupResult::Ok || result == SetupResult::Pending;
}

// Clearing `running_` ends either loop within one pass, which lasts about 1/60 s. The link is
// cleared only after the join, so frames drawn during teardown still see it.
void PelmorUI::Close() {
    running_.store(false, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
    plugin_.store(nullptr, std::memory_order_release);
}

// The result is published before any loop runs, so Open can return. A NoGl result without a holder
// has nowhere to show the message and goes straight to teardown.
void PelmorUI::threadFunc(std::uintptr_t parent, int width, int height) {
    windowLost_ = false;
    const SetupResult result = setup(parent, width, height);
    finishSetup(result);
    if (result == SetupResult::Ok)
        runFrames();
    else if (result == SetupResult::NoGl && holder_)
        runNoGlMessage();
    teardown();
    // Cleared here as well, so the next Open does not return early; that Open joins this finished
    // thread first.
    running_.store(false, std::memory_order_release);
    liveThreads.fetch_sub(1);
}

// The store happens under the mutex, so it cannot slip between Open's check of the result and its
// wait, where the wake-up would be lost.
void PelmorUI::finishSetup(SetupResult result) {
    {
        std::lock_guard<std::mutex> lock(setupMutex_);
        lastSetup_.store(result, std::memory_order_release);
    }
    setupDone_.notify_all();
}

// Becomes false once followParentSize finds the window gone or the trap reports a lost connection.
bool PelmorUI::connected() const { return !windowLost_ && !(trap_ && trap_->connectionLost()); }

// Each pass follows the parent, handles events for up to 1/60 s, then posts a redisplay. The
// expose event that follows draws the frame.
void PelmorUI::runFrames() {
    while (running_.load(std::memory_order_acquire) && connected()) {
        followParentSize();
        puglUpdate(world_, 1.0 / 60.0);
        if (view_) puglPostRedisplay(view_);
    }
}

PelmorUI::SetupResult PelmorUI::setup(std::uintptr_t parent, int width, int height) {
    world_ = puglNewWorld(PUGL_MODULE, 0);
    // A world that cannot be created means there is no X display to talk to.
    if (!world_) return SetupResult::NoDisplay;
    Display* display = displayOf(world_);
    // The trap is made before any request on this display, so every later error is counted.
    trap_ = std::make_unique<pmui::XErrorTrap>(display);
    puglSetClassName(world_, "Pelmor");
    // A parent that does not exist would fail the window's creation in ways the GL set-up does
    // not survive everywhere: refuse it before anything is created in it.
    if (parent && !windowExists(display, static_cast<Window>(parent))) return SetupResult::BadParent;
    if (parent && !createHolder(parent, width, height)) return SetupResult::BadParent;
    view_ = puglNewView(world_);
    if (!view_) return SetupResult::ViewFailed;
    liveViews.fetch_add(1);
    puglSetHandle(view_, this);
    puglSetEventFunc(view_, onPuglEvent);
    puglSetBackend(view_, puglGlBackend());
    puglSetViewHint(view_, PUGL_USE_COMPAT_PROFILE, 1);
    puglSetViewHint(view_, PUGL_CONTEXT_VERSION_MAJOR, 2);
    puglSetViewHint(view_, PUGL_CONTEXT_VERSION_MINOR, 1);
    puglSetViewHint(view_, PUGL_STENCIL_BITS, 8);
    puglSetViewHint(view_, PUGL_DOUBLE_BUFFER, 1);
    puglSetViewHint(view_, PUGL_RESIZABLE, 1);
    // An embedded editor uses a clamped surface centred in the holder; a top-level editor uses the
    // full requested size.
    const pmui::SurfaceRect surface = holder_ ? pmui::surfaceIn(width, height) : pmui::SurfaceRect{0, 0, width, height};
    puglSetSizeHint(view_, PUGL_DEFAULT_SIZE, static_cast<PuglSpan>(surface.width),
                    static_cast<PuglSpan>(surface.height));
    puglSetSizeHint(view_, PUGL_MIN_SIZE, pmui::kMinWindowWidth, pmui::kMinWindowHeight);
    if (holder_) puglSetParentWindow(view_, static_cast<PuglNativeView>(holder_));
    // The count is taken before realize and compared after XSync, so asynchronous errors from the
    // creation have arrived.
    const std::uint32_t errorsBefore = trap_->errorCount();
    // Realizing delivers PUGL_CREATE, and createDrawing sets `drawingReady_` from it.
    const bool realized = puglRealize(view_) == PUGL_SUCCESS;
    XSync(display, False);
    // The parent vanished between the check and the creation.
    if (trap_->errorCount() != errorsBefore && parent && !windowExists(display, static_cast<Window>(parent)))
        return SetupResult::BadParent;
    // Without a GL context, GL functions or NanoVG nothing can be drawn: the view goes, and an
    // embedded editor says so in its own window.
    if (!realized || !drawingReady_.load(std::memory_order_acquire)) {
        // Only the view goes here; the holder stays so runNoGlMessage can draw into it.
        freeView();
        return SetupResult::NoGl;
    }
    // Places the view at its centred offset inside the holder.
    if (holder_ && (surface.x != 0 || surface.y != 0))
        XMoveWindow(display, static_cast<Window>(puglGetNativeView(view_)), surface.x, surface.y);
    // Mapping a child does not take the keyboard focus: the show is passive.
    puglShow(view_);
    return SetupResult::Ok;
}

// The holder's background is the GL clear colour scaled to X's 16-bit channels, so uncovered parts
// match the drawn frame. Black is used when the colour cannot be allocated.
bool PelmorUI::createHolder(std::uintptr_t parent, int width, int height) {
    Display* display = displayOf(world_);
    const int screen = DefaultScreen(display);
    XColor clear{};
    clear.red = static_cast<unsigned short>(pmui::kClearRed * 65535.0F);
    clear.green = static_cast<unsigned short>(pmui::kClearGreen * 65535.0F);
    clear.blue = static_cast<unsigned short>(pmui::kClearBlue * 65535.0F);
    clear.flags = DoRed | DoGreen | DoBlue;
    XSetWindowAttributes attributes{};
    attributes.background_pixel =
        XAllocColor(display, DefaultColormap(display, screen), &clear) != 0 ? clear.pixel : BlackPixel(display, screen);
    // The host's parent may have a visual of its own: the holder takes the screen's default.
    attributes.colormap = DefaultColormap(display, screen);
    attributes.border_pixel = 0;
    // As in setup, errors are counted across an XSync so asynchronous ones are included.
    const std::uint32_t errorsBefore = trap_->errorCount();
    const Window holder =
        XCreateWindow(display, static_cast<Window>(parent), 0, 0, static_cast<unsigned>(width),
                      static_cast<unsigned>(height), 0, DefaultDepth(display, screen), InputOutput,
                      DefaultVisual(display, screen), CWBackPixel | CWColormap | CWBorderPixel, &attributes);
    XMapWindow(display, holder);
    XSync(display, False);
    // A zero window or any new X error counts as failure; a window that was created is destroyed
    // rather than kept.
    if (!holder || trap_->errorCount() != errorsBefore) {
        if (holder) XDestroyWindow(display, holder);
        return false;
    }
    holder_ = holder;
    return true;
}

// Calling it again does nothing, and the live count drops only for a view that existed.
void PelmorUI::freeView() {
    if (!view_) return;
    puglFreeView(view_);
    view_ = nullptr;
    liveViews.fetch_sub(1);
}

// Plain Xlib on the holder, with no GL. All pending events are drained, the message is redrawn at
// most once per batch, and then the loop polls the connection for up to 16 ms.
void PelmorUI::runNoGlMessage() {
    Display* display = displayOf(world_);
    XSelectInput(display, static_cast<Window>(holder_), ExposureMask | StructureNotifyMask);
    drawNoGlMessage();
    while (running_.load(std::memory_order_acquire) && connected()) {
        followParentSize();
        bool redraw = false;
        while (connected() && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == Expose || event.type == ConfigureNotify) redraw = true;
        }
        if (redraw && connected()) drawNoGlMessage();
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        poll(&fd, 1, 1000 / 60);
    }
}

// The block of lines is centred vertically, and each line horizontally with at least 8 pixels of
// margin. Without the "fixed" font, a width of 6 pixels per character and a line height of 16 are
// assumed. For example, three lines in a 100-pixel window start at (100 - 48) / 2 + 12 = 38.
void PelmorUI::drawNoGlMessage() {
    Display* display = displayOf(world_);
    const auto window = static_cast<Window>(holder_);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return;
    GC gc = XCreateGC(display, window, 0, nullptr);
    XFontStruct* font = XLoadQueryFont(display, "fixed");
    if (font) XSetFont(display, gc, font->fid);
    XSetForeground(display, gc, WhitePixel(display, DefaultScreen(display)));
    XClearWindow(display, window);
    const int lineHeight = font ? font->ascent + font->descent + 4 : 16;
    const int lines = static_cast<int>(std::size(pmui::kNoGlLines));
    int y = (attributes.height - lines * lineHeight) / 2 + (font ? font->ascent : 12);
    for (const char* line : pmui::kNoGlLines) {
        const int length = static_cast<int>(std::strlen(line));
        const int textWidth = font ? XTextWidth(font, line, length) : 6 * length;
        XDrawString(display, window, gc, std::max(8, (attributes.width - textWidth) / 2), y, line, length);
        y += lineHeight;
    }
    // The font and graphics context are made and freed on every draw.
    if (font) XFreeFont(display, font);
    XFreeGC(display, gc);
    XFlush(display);
}

void PelmorUI::teardown() {
    // A name edit in progress is dropped and the keyboard focus given back while the view exists.
    if (view_) controller_.onClose();
    // When the window is still there, drawing resources are left to the PUGL_DESTROY event that
    // freeing the view delivers, since the event function is still set.
    if (view_ && !connected()) {
        // The window or the connection is gone. Making the GL context current on it again for
        // the view's destroy event only costs time (Mesa clears a buffer for a drawable it
        // cannot measure, seconds of it): NanoVG's memory is freed with no context current,
        // its GL objects go with the context.
        destroyDrawing();
        puglSetEventFunc(view_, nullptr);
    }
    freeView();
    // The holder goes after the view inside it.
    if (world_ && holder_) XDestroyWindow(displayOf(world_), static_cast<Window>(holder_));
    holder_ = 0;
    if (world_) {
        puglFreeWorld(world_);
        world_ = nullptr;
    }
    // After the connection is closed: errors may arrive while it closes.
    trap_.reset();
    vg_ = nullptr;
    drawingReady_.store(false, std::memory_order_release);
    resize_ = {};
}

// Returns false only when the GL functions fail to load, which makes realize fail. A NanoVG
// failure still returns true but leaves `drawingReady_` false, and setup turns that into NoGl.
bool PelmorUI::createDrawing() {
    if (!pmui::loadGlFunctions()) return false;
    vg_ = pmui::createNanoVg();
    // Faces that fail to load keep -1: the text functions fall back or draw no text.
    if (vg_) fonts_ = pmui::loadEmbeddedFonts(vg_);
    drawingReady_.store(vg_ != nullptr, std::memory_order_release);
    return true;
}

// Safe to call twice: the second call deletes a null context.
void PelmorUI::destroyDrawing() {
    pmui::deleteNanoVg(vg_);
    vg_ = nullptr;
    fonts_ = {};
    drawingReady_.store(false, std::memory_order_release);
}

// Runs on the editor thread, inside puglRealize or puglUpdate.
int PelmorUI::onEvent(const PuglEvent& event) {
    switch (event.type) {
        case PUGL_CREATE:
            return createDrawing() ? PUGL_SUCCESS : PUGL_FAILURE;
        case PUGL_DESTROY:
            destroyDrawing();
            break;
        case PUGL_CONFIGURE:
            // The draw size and the surface size both take the configured size. The next
            // followParentSize may narrow the draw size to the overlap.
            area_.drawWidth = area_.surfaceWidth = static_cast<float>(event.configure.width);
            area_.drawHeight = area_.surfaceHeight = static_cast<float>(event.configure.height);
            break;
        case PUGL_EXPOSE:
            render();
            break;
        case PUGL_CLOSE:
            // Ends the frame loop; the thread then tears down by itself.
            running_.store(false, std::memory_order_release);
            break;
        case PUGL_FOCUS_OUT:
            controller_.onFocusOut();
            break;
        case PUGL_KEY_PRESS:
            controller_.onKey(event.key);
            break;
        case PUGL_TEXT:
            controller_.onText(event.text);
            break;
        case PUGL_BUTTON_PRESS:
            controller_.onButtonPress(static_cast<float>(event.button.x), static_cast<float>(event.button.y),
                                      event.button.time);
            break;
        case PUGL_BUTTON_RELEASE:
            controller_.onRelease();
            break;
        case PUGL_MOTION:
            controller_.onPointerMotion(static_cast<float>(event.motion.x), static_cast<float>(event.motion.y),
                                        (event.motion.state & PUGL_MOD_SHIFT) != 0);
            break;
        default:
            break;
    }
    return PUGL_SUCCESS;
}

// Without a host that takes UI-thread resizes, no drag starts, so later motions report no change.
void PelmorUI::beginResize(float pointerX) {
    pelmor::EditorLink* plugin = plugin_.load(std::memory_order_acquire);
    if (!plugin || !plugin->hostTakesUIThreadResize()) return;
    pmui::beginResizeDrag(resize_, pointerX, transform_.scale);
}

// The host gets the logical size, and the own windows get the pixel size.
void PelmorUI::resizeDrag(float pointerX) {
    pelmor::EditorLink* plugin = plugin_.load(std::memory_order_acquire);
    if (!plugin) return;
    const pmui::ResizeStep r = pmui::resizeDragMotion(resize_, pointerX, windowScaleFactor());
    if (!r.changed) return;
    plugin->requestEditorResize(r.logicalWidth, r.logicalHeight);
    resizeOwnWindow(r.pixelWidth, r.pixelHeight);
}

void PelmorUI::endResize() { resize_.resizing = false; }

// With a holder, the holder takes the full size and the view the clamped, centred surface inside
// it.
void PelmorUI::resizeOwnWindow(int width, int height) {
    Display* display = displayOf(world_);
    if (!display || !view_ || width < 1 || height < 1) return;
    const auto own = static_cast<Window>(puglGetNativeView(view_));
    if (holder_) {
        XResizeWindow(display, static_cast<Window>(holder_), static_cast<unsigned>(width),
                      static_cast<unsigned>(height));
        const pmui::SurfaceRect surface = pmui::surfaceIn(width, height);
        XMoveResizeWindow(display, own, surface.x, surface.y, static_cast<unsigned>(surface.width),
                          static_cast<unsigned>(surface.height));
    } else {
        XResizeWindow(display, own, static_cast<unsigned>(width), static_cast<unsigned>(height));
    }
    XFlush(display);
}

// The saved focus is what releaseKeyboard gives back.
void PelmorUI::grabKeyboard() {
    Display* display = displayOf(world_);
    if (!display || !view_) return;
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    const auto own = static_cast<Window>(puglGetNativeView(view_));
    // Grabbing twice must not remember the own window as the one to give the focus back to.
    if (focus != own) {
        savedFocusWindow_ = focus;
        savedFocusRevert_ = revert;
    }
    // RevertToParent keeps a focus on the parent if the view goes away.
    XSetInputFocus(display, own, RevertToParent, CurrentTime);
    XFlush(display);
}

// Does nothing unless a focus was saved, and clears it afterwards, so a second release is a no-op.
void PelmorUI::releaseKeyboard() {
    Display* display = displayOf(world_);
    if (!display || savedFocusWindow_ == 0) return;
    // PointerRoot (1) and None (0) are valid focus values too; a window that has gone fails
    // quietly in the error trap.
    XSetInputFocus(display, static_cast<Window>(savedFocusWindow_), savedFocusRevert_, CurrentTime);
    XFlush(display);
    savedFocusWindow_ = 0;
    savedFocusRevert_ = 0;
}

// A positive, finite factor from the host takes precedence; otherwise pugl's factor is used, and 1
// when there is no view.
double PelmorUI::windowScaleFactor() const {
    const double host = hostScaleFactor_.load(std::memory_order_relaxed);
    if (host > 0.0 && std::isfinite(host)) return host;
    return view_ ? puglGetScaleFactor(view_) : 1.0;
}

// Skipped during a drag, so the parent's older size does not undo the dragged size.
void PelmorUI::followParentSize() {
    if (resize_.resizing || !world_) return;
    Display* display = displayOf(world_);
    const Window own = view_ ? static_cast<Window>(puglGetNativeView(view_)) : 0;
    const Window followed = holder_ ? static_cast<Window>(holder_) : own;
    if (!display || !followed) return;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int nChildren = 0;
    if (!XQueryTree(display, followed, &root, &parent, &children, &nChildren)) {
        // The window is gone (its parent was destroyed with it): nothing left to draw into.
        windowLost_ = true;
        return;
    }
    if (children) XFree(children);
    // A top-level editor has no parent to follow.
    if (!parent || parent == root || !holder_) return;
    Window geometryRoot = 0;
    int x = 0;
    int y = 0;
    unsigned int parentW = 0;
    unsigned int parentH = 0;
    unsigned int border = 0;
    unsigned int depth = 0;
    if (!XGetGeometry(display, parent, &geometryRoot, &x, &y, &parentW, &parentH, &border, &depth)) return;
    // A parent under 2 pixels in either direction is left alone.
    if (parentW < 2 || parentH < 2) return;
    unsigned int holderW = 0;
    unsigned int holderH = 0;
    if (!XGetGeometry(display, followed, &geometryRoot, &x, &y, &holderW, &holderH, &border, &depth)) return;
    // The holder follows the parent exactly; the view follows the clamped surface below.
    if (holderW != parentW || holderH != parentH) {
        XResizeWindow(display, followed, parentW, parentH);
        XFlush(display);
    }
    if (!view_) return;
    const pmui::SurfaceRect surface = pmui::surfaceIn(static_cast<int>(parentW), static_cast<int>(parentH));
    unsigned int ownW = 0;
    unsigned int ownH = 0;
    if (!XGetGeometry(display, own, &geometryRoot, &x, &y, &ownW, &ownH, &border, &depth)) return;
    const pmui::ParentFollow f =
        pmui::followParent(surface.width, surface.height, static_cast<int>(ownW), static_cast<int>(ownH));
    // Until the own window's new size is confirmed, only the overlap is drawn.
    area_ = f.area;
    // The view is moved and resized when its size differs from the surface or it sits away from
    // the centred offset.
    if (f.resizeOwn || x != surface.x || y != surface.y) {
        XMoveResizeWindow(display, own, surface.x, surface.y, static_cast<unsigned>(surface.width),
                          static_cast<unsigned>(surface.height));
        XFlush(display);
    }
}

// Nothing is drawn without NanoVG, without a plugin link, or when the area is too small.
void PelmorUI::render() {
    if (!vg_ || !plugin_.load(std::memory_order_acquire) || !pmui::frameDrawable(area_)) return;
    transform_ = pmui::viewTransform(area_.drawWidth, area_.drawHeight);
    // The controller gets the same transform before it prepares the frame, so its hit testing
    // matches what is drawn.
    controller_.setViewTransform(transform_.scale, transform_.offsetX, transform_.offsetY);
    pmui::PanelState state;
    controller_.prepareFrame(state);
    pmui::clearFrame(pmui::viewportY(area_.surfaceHeight, area_.drawHeight), static_cast<int>(area_.drawWidth),
                     static_cast<int>(area_.drawHeight));
    nvgBeginFrame(vg_, area_.drawWidth, area_.drawHeight, 1.0F);
    // Translating before scaling maps a design point p to offset + scale * p.
    nvgTranslate(vg_, transform_.offsetX, transform_.offsetY);
    nvgScale(vg_, transform_.scale, transform_.scale);
    // Drawing also fills the controller's hit map, which later pointer events are tested against.
    pmui::drawPanel(vg_, fonts_, state, pmui::kDesignWidth, pmui::kDesignHeight, &controller_.hitMap());
    nvgEndFrame(vg_);
    // Counts the frames actually drawn; Open resets it to zero.
    framesDrawn_.fetch_add(1, std::memory_order_relaxed);
}
