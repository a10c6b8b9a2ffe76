#include "NanoVgGl.h"

#include <glad/gl.h>
// glad declares the GL functions; pugl must not pull in the system GL headers after it.
#define PUGL_NO_INCLUDE_GL_H
#define PUGL_NO_INCLUDE_GLU_H
#include <pugl/gl.h>

#include "PelmorUI.h"

#define NANOVG_GL2_IMPLEMENTATION
#include <nanovg.h>
#include <nanovg_gl.h>

namespace pmui {

bool loadGlFunctions() {
    const int version = gladLoadGL(reinterpret_cast<GLADloadfunc>(puglGetProcAddress));
    return version != 0 && GLAD_GL_VERSION_2_0;
}

NVGcontext* createNanoVg() { return nvgCreateGL2(NVG_ANTIALIAS | NVG_STENCIL_STROKES); }

void deleteNanoVg(NVGcontext* vg) {
    if (vg) nvgDeleteGL2(vg);
}

void clearFrame(int viewportY, int width, int height) {
    glViewport(0, viewportY, width, height);
    glClearColor(kClearRed, kClearGreen, kClearBlue, 1.0F);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
}

}  // namespace pmui
