#pragma once
// The panel as NanoVG's GL back end paints it, on a GL window of a private Xvfb of its own (Mesa's
// software GL), read back pixel by pixel: what the editor shows for a given state.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

#include "NanoVgGl.h"
#include "nanovg.h"
#include "pmui/Fonts.h"
#include "pmui/HitMap.h"
#include "pmui/Panel.h"
#include "pmui/PanelState.h"

// After the panel's headers: Xlib defines None, a name the panel uses.
#include <GL/glx.h>
#include <X11/Xlib.h>

#include "PrivateDisplay.h"

namespace displaytest {

struct Rgb {
    int r, g, b;
};

// A private Xvfb, a GL window on it and NanoVG with the panel's fonts.
class GlPanel {
public:
    // The panel's size at scale 1.
    static constexpr int kW = 960;
    static constexpr int kH = 600;

    GlPanel() {
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        // A loaded machine now and then loses a server start; another one is cheap.
        for (int attempt = 0; attempt < 3 && !ready(); ++attempt) {
            close();
            display_ = std::make_unique<displaytest::PrivateDisplay>();
            open();
        }
    }

    ~GlPanel() { close(); }

    bool ready() const { return vg_ != nullptr && fonts_.regular >= 0; }
    const char* failedStage() const { return stage_; }

private:
    void open() {
        stage_ = "Xvfb";
        if (!display_->ready()) return;
        stage_ = "X connection";
        x_ = XOpenDisplay(display_->name().c_str());
        if (!x_) return;
        stage_ = "GLX visual";
        int attrs[] = {
            GLX_RGBA, GLX_DOUBLEBUFFER, GLX_STENCIL_SIZE, 8, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8,
            None};
        XVisualInfo* vi = glXChooseVisual(x_, DefaultScreen(x_), attrs);
        if (!vi) return;
        const Window root = RootWindow(x_, vi->screen);
        XSetWindowAttributes swa{};
        swa.colormap = XCreateColormap(x_, root, vi->visual, AllocNone);
        window_ = XCreateWindow(x_, root, 0, 0, kW, kH, 0, vi->depth, InputOutput, vi->visual, CWColormap, &swa);
        XMapWindow(x_, window_);
        XSync(x_, False);
        stage_ = "GL context";
        gl_ = glXCreateContext(x_, vi, nullptr, True);
        XFree(vi);
        if (!gl_ || !glXMakeCurrent(x_, window_, gl_) || !pmui::loadGlFunctions()) return;
        stage_ = "NanoVG";
        vg_ = pmui::createNanoVg();
        if (vg_) fonts_ = pmui::loadEmbeddedFonts(vg_);
        stage_ = "";
    }

    void close() {
        if (vg_) pmui::deleteNanoVg(vg_);
        vg_ = nullptr;
        fonts_ = {};
        if (x_) {
            glXMakeCurrent(x_, 0, nullptr);
            if (gl_) glXDestroyContext(x_, gl_);
            if (window_) XDestroyWindow(x_, window_);
            XCloseDisplay(x_);
        }
        x_ = nullptr;
        gl_ = nullptr;
        window_ = 0;
        display_.reset();
    }

public:
    // Renders one frame of `s` and reads it back, top row first.
    void render(const pmui::PanelState& s) {
        glViewport(0, 0, kW, kH);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        pmui::HitMap hits;
        nvgBeginFrame(vg_, kW, kH, 1);
        pmui::drawPanel(vg_, fonts_, s, kW, kH, &hits);
        nvgEndFrame(vg_);
        glFinish();
        pixels_.assign(static_cast<size_t>(kW * kH * 3), 0);
        glReadBuffer(GL_BACK);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, kW, kH, GL_RGB, GL_UNSIGNED_BYTE, pixels_.data());
    }

    // Where the header puts the preset box (the menu hangs from it).
    pmui::Layout960::Rect presetBox(const pmui::PanelState& s) const {
        pmui::Layout960::Rect r;
        pmui::headerActions(vg_, fonts_, s, 946, 26, false, nullptr, &r);
        return r;
    }

    Rgb at(int x, int y) const {
        const size_t i = static_cast<size_t>(((kH - 1 - y) * kW + x) * 3);
        return {pixels_[i], pixels_[i + 1], pixels_[i + 2]};
    }

    // Rows [top, bottom) of the last frame, the whole width, three bytes a pixel, top row first.
    std::vector<unsigned char> rows(int top, int bottom) const {
        std::vector<unsigned char> out;
        for (int y = top; y < bottom; ++y) {
            const auto first = pixels_.begin() + static_cast<std::ptrdiff_t>((kH - 1 - y) * kW * 3);
            out.insert(out.end(), first, first + kW * 3);
        }
        return out;
    }

private:
    std::unique_ptr<displaytest::PrivateDisplay> display_;
    const char* stage_ = "";
    Display* x_ = nullptr;
    Window window_ = 0;
    GLXContext gl_ = nullptr;
    NVGcontext* vg_ = nullptr;
    pmui::PanelFonts fonts_;
    std::vector<unsigned char> pixels_;
};

}  // namespace displaytest
