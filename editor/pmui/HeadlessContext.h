#pragma once
// A NanoVG context that renders nowhere: no window, no OpenGL. Fonts load, text measures and
// every drawing call runs its geometry code, so drawing code is exercised (and timed) in tests
// and benchmarks on machines without a display.

#include "nanovg.h"
#include "pmui/Fonts.h"

namespace pmui {

// A new headless context, or nullptr if NanoVG could not create one. Free it with
// deleteHeadlessContext.
NVGcontext* createHeadlessContext();
void deleteHeadlessContext(NVGcontext* ctx);

// Counts of what a headless context was asked to render since it was created.
struct HeadlessStats {
    int fills = 0;
    int strokes = 0;
    int triangles = 0;  // text quads arrive as triangle batches
    int flushes = 0;
    int textures = 0;  // created, glyph atlases included
};
HeadlessStats headlessStats(NVGcontext* ctx);

// Owns a headless context with the panel's fonts loaded.
class HeadlessCanvas {
public:
    HeadlessCanvas();
    ~HeadlessCanvas();
    HeadlessCanvas(const HeadlessCanvas&) = delete;
    HeadlessCanvas& operator=(const HeadlessCanvas&) = delete;

    NVGcontext* vg() const { return vg_; }
    const PanelFonts& fonts() const { return fonts_; }
    // Begins a frame of the design size at pixel ratio 1; endFrame ends it.
    void beginFrame();
    void endFrame();

private:
    NVGcontext* vg_;
    PanelFonts fonts_;
};

}  // namespace pmui
