#pragma once
// The editor window: a pugl child window embedded in the host's window, drawn with NanoVG on
// OpenGL 2.1, with its own render thread doing the drawing and the input. The host's threads
// only call Open, Close and the destructor.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <pugl/pugl.h>

#include "pmui/Fonts.h"
#include "pmui/PanelController.h"

namespace pelmor {
class EditorLink;
}

namespace pmui {

class XErrorTrap;

// The panel's design size; it is drawn scaled uniformly and centred in the window.
inline constexpr float kDesignWidth = 960.0F;
inline constexpr float kDesignHeight = 600.0F;
// The window system may not shrink the editor below this.
inline constexpr int kMinWindowWidth = 480;
inline constexpr int kMinWindowHeight = 300;
// Scales the resize handle can reach.
inline constexpr float kMinResizeScale = 0.7F;
inline constexpr float kMaxResizeScale = 3.2F;
// The largest surface the panel is drawn into: the largest editor size. A larger parent shows
// the clear colour around it.
inline constexpr int kMaxSurfaceWidth = 3072;
inline constexpr int kMaxSurfaceHeight = 1920;
// Pointer moves that change either side by no more than this many pixels ask nothing.
inline constexpr int kResizeDeadBand = 5;
// The editor's clear colour.
inline constexpr float kClearRed = 0.055F;
inline constexpr float kClearGreen = 0.047F;
inline constexpr float kClearBlue = 0.075F;

// Design units to window pixels: pixel = offset + design * scale.
struct ViewTransform {
    float scale = 1.0F;
    float offsetX = 0.0F;
    float offsetY = 0.0F;
};
ViewTransform viewTransform(float drawWidth, float drawHeight);

// What a frame may draw into and how large the GL surface is.
struct DrawArea {
    float drawWidth = kDesignWidth;
    float drawHeight = kDesignHeight;
    float surfaceWidth = kDesignWidth;
    float surfaceHeight = kDesignHeight;
};

// A frame draws only into at least 2 x 2 pixels.
bool frameDrawable(const DrawArea& area);

// One step of following the parent window: the area to draw into and whether the own window
// must be resized to the parent's size first.
struct ParentFollow {
    DrawArea area;
    bool resizeOwn = false;
};
ParentFollow followParent(int parentWidth, int parentHeight, int ownWidth, int ownHeight);

// Where the GL surface sits in a parent of parentWidth x parentHeight: the parent's size up to
// the largest surface, centred.
struct SurfaceRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
SurfaceRect surfaceIn(int parentWidth, int parentHeight);

// What an editor that cannot draw with OpenGL shows instead, line by line.
inline constexpr const char* kNoGlLines[] = {
    "Pelmor cannot draw its panel: this display offers no usable OpenGL 2.1.",
    "The plug-in keeps processing; its parameters stay available in the host.",
};

// The GL viewport's y: while the surface is taller than the drawing, the drawing stays at the
// top of the window (GL counts y from the bottom).
int viewportY(float surfaceHeight, float drawHeight);

// The resize-handle drag: only horizontal movement counts, the 16:10 shape is kept.
struct ResizeDrag {
    bool resizing = false;
    float resizeStartX = 0.0F;
    float resizeStartScale = 1.0F;
    int resizeLastWidth = 0;
    int resizeLastHeight = 0;
};
// What one pointer motion asks for: the own window's new size in pixels and the size the host
// is asked for, in its logical units (pixels divided by the window system's scale factor).
struct ResizeStep {
    bool changed = false;
    int pixelWidth = 0;
    int pixelHeight = 0;
    int logicalWidth = 0;
    int logicalHeight = 0;
};
void beginResizeDrag(ResizeDrag& drag, float pointerX, float currentScale);
ResizeStep resizeDragMotion(ResizeDrag& drag, float pointerX, double windowScaleFactor);

}  // namespace pmui

// Counters over every editor of the process, for leak checks: windows (views) alive and
// render threads running.
struct PelmorUIStats {
    int liveViews = 0;
    int liveThreads = 0;
};

class PelmorUI final : public pmui::EditorWindow {
public:
    PelmorUI();
    ~PelmorUI() override;
    PelmorUI(const PelmorUI&) = delete;
    PelmorUI& operator=(const PelmorUI&) = delete;

    // Host's thread. Starts the render thread, which makes the window inside `parent` (an X11
    // window id; null for a top-level window) at width x height, and waits for the window's
    // set-up (at most kSetupWaitMs). False when the editor could not open there (no display, no
    // such parent, no usable OpenGL); true when it opened, is still setting up, or was running.
    bool Open(void* parent, int width, int height, pelmor::EditorLink* plugin);
    static constexpr int kSetupWaitMs = 5000;
    // Host's thread. Stops the render thread and waits for it to free the window.
    void Close();

    // The window system's scale factor as the host reports it; 0 or less: ask the X server.
    void setScaleFactor(double factor) { hostScaleFactor_.store(factor, std::memory_order_relaxed); }
    bool isRunning() const { return running_.load(std::memory_order_acquire); }
    // How the last window set-up ended, for diagnostics and tests.
    // NoGl: the window exists but OpenGL could not be had; it shows kNoGlLines until closed.
    enum class SetupResult { Pending, Ok, NoDisplay, BadParent, ViewFailed, NoGl };
    SetupResult lastSetup() const { return lastSetup_.load(std::memory_order_acquire); }
    // Whether frames are drawn (GL functions and NanoVG ready).
    bool drawingReady() const { return drawingReady_.load(std::memory_order_acquire); }
    // Frames drawn since Open.
    std::uint64_t framesDrawn() const { return framesDrawn_.load(std::memory_order_relaxed); }

    static PelmorUIStats stats();

    // ---- Render thread ------------------------------------------------------------------------
    void render();
    void followParentSize();
    // Event handler body (pugl's callback forwards here).
    int onEvent(const PuglEvent& event);

    // What only the window can do for the input layer (pmui::EditorWindow).
    void grabKeyboard() override;
    void releaseKeyboard() override;
    void beginResize(float x) override;
    void resizeDrag(float x) override;
    void endResize() override;
    bool resizing() const override { return resize_.resizing; }
    double windowScaleFactor() const override;
    NVGcontext* nanoVg() const override { return vg_; }
    const pmui::PanelFonts* panelFonts() const override { return vg_ ? &fonts_ : nullptr; }

    void resizeOwnWindow(int width, int height);
    const pmui::ViewTransform& transform() const { return transform_; }

private:
    void threadFunc(std::uintptr_t parent, int width, int height);
    SetupResult setup(std::uintptr_t parent, int width, int height);
    void finishSetup(SetupResult result);
    bool createHolder(std::uintptr_t parent, int width, int height);
    void freeView();
    bool connected() const;
    void runFrames();
    void runNoGlMessage();
    void drawNoGlMessage();
    void teardown();
    bool createDrawing();
    void destroyDrawing();

    PuglWorld* world_ = nullptr;
    // The editor's plain window in the host's parent (none for a top-level editor): it always
    // takes the parent's size and shows the clear colour; the GL view inside it stops at the
    // largest surface. Without OpenGL it carries the message instead of the view.
    unsigned long holder_ = 0;
    PuglView* view_ = nullptr;
    NVGcontext* vg_ = nullptr;
    pmui::PanelFonts fonts_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::atomic<pelmor::EditorLink*> plugin_{nullptr};

    pmui::PanelController controller_{plugin_, *this};
    pmui::ResizeDrag resize_;
    pmui::DrawArea area_;
    pmui::ViewTransform transform_;
    unsigned long savedFocusWindow_ = 0;
    int savedFocusRevert_ = 0;

    std::atomic<double> hostScaleFactor_{0.0};
    std::atomic<SetupResult> lastSetup_{SetupResult::Pending};
    std::mutex setupMutex_;
    std::condition_variable setupDone_;
    std::atomic<bool> drawingReady_{false};
    std::atomic<std::uint64_t> framesDrawn_{0};
    bool windowLost_ = false;
    // Keeps X errors on the editor's own connection from ending the host (render thread only).
    std::unique_ptr<pmui::XErrorTrap> trap_;
};
