#pragma once
// NanoVG's OpenGL 2 back end, compiled once here against the glad loader.

struct NVGcontext;

namespace pmui {

// Loads the GL 2.1 functions of the current context; false when that fails.
bool loadGlFunctions();
// A NanoVG context on the current GL context with anti-aliasing and stencil strokes; null on failure.
NVGcontext* createNanoVg();
void deleteNanoVg(NVGcontext* vg);
// Sets the viewport and clears colour, depth and stencil with the editor's clear colour.
void clearFrame(int viewportY, int width, int height);

}  // namespace pmui
