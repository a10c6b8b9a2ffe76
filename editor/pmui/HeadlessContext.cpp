#include "pmui/HeadlessContext.h"

#include <map>
#include <utility>

#include "pmui/Layout960.h"

namespace pmui {

namespace {

// What the render callbacks keep: texture sizes (NanoVG asks for them when its glyph atlas
// grows) and the counts of what would have been drawn.
struct Backend {
    std::map<int, std::pair<int, int>> textures;
    int nextTexture = 1;
    HeadlessStats stats;
};

Backend& backendOf(void* user) { return *static_cast<Backend*>(user); }

int renderCreate(void* /*user*/, void* /*other*/) { return 1; }

int renderCreateTexture(void* user, int /*type*/, int w, int h, int /*flags*/, const unsigned char* /*data*/) {
    Backend& b = backendOf(user);
    const int id = b.nextTexture++;
    b.textures[id] = {w, h};
    ++b.stats.textures;
    return id;
}

int renderDeleteTexture(void* user, int image) { return backendOf(user).textures.erase(image) > 0 ? 1 : 0; }

int renderUpdateTexture(void* user, int image, int /*x*/, int /*y*/, int /*w*/, int /*h*/,
                        const unsigned char* /*data*/) {
    return backendOf(user).textures.count(image) > 0 ? 1 : 0;
}

int renderGetTextureSize(void* user, int image, int* w, int* h) {
    const Backend& b = backendOf(user);
    const auto it = b.textures.find(image);
    if (it == b.textures.end()) return 0;
    *w = it->second.first;
    *h = it->second.second;
    return 1;
}

void renderViewport(void* /*user*/, float /*width*/, float /*height*/, float /*ratio*/) {}
void renderCancel(void* /*user*/) {}
void renderFlush(void* user) { ++backendOf(user).stats.flushes; }

void renderFill(void* user, NVGpaint* /*paint*/, NVGcompositeOperationState /*op*/, NVGscissor* /*scissor*/,
                float /*fringe*/, const float* /*bounds*/, const NVGpath* /*paths*/, int /*npaths*/) {
    ++backendOf(user).stats.fills;
}

void renderStroke(void* user, NVGpaint* /*paint*/, NVGcompositeOperationState /*op*/, NVGscissor* /*scissor*/,
                  float /*fringe*/, float /*width*/, const NVGpath* /*paths*/, int /*npaths*/) {
    ++backendOf(user).stats.strokes;
}

void renderTriangles(void* user, NVGpaint* /*paint*/, NVGcompositeOperationState /*op*/, NVGscissor* /*scissor*/,
                     const NVGvertex* /*verts*/, int /*nverts*/, float /*fringe*/) {
    ++backendOf(user).stats.triangles;
}

void renderDelete(void* user) { delete static_cast<Backend*>(user); }

}  // namespace

NVGcontext* createHeadlessContext() {
    NVGparams params{};
    params.userPtr = new Backend();
    params.edgeAntiAlias = 1;
    params.renderCreate = renderCreate;
    params.renderCreateTexture = renderCreateTexture;
    params.renderDeleteTexture = renderDeleteTexture;
    params.renderUpdateTexture = renderUpdateTexture;
    params.renderGetTextureSize = renderGetTextureSize;
    params.renderViewport = renderViewport;
    params.renderCancel = renderCancel;
    params.renderFlush = renderFlush;
    params.renderFill = renderFill;
    params.renderStroke = renderStroke;
    params.renderTriangles = renderTriangles;
    params.renderDelete = renderDelete;
    // On failure NanoVG deletes the context itself, which calls renderDelete and frees Backend.
    return nvgCreateInternal(&params, nullptr);
}

void deleteHeadlessContext(NVGcontext* ctx) {
    if (ctx != nullptr) nvgDeleteInternal(ctx);
}

HeadlessStats headlessStats(NVGcontext* ctx) {
    if (ctx == nullptr) return {};
    return backendOf(nvgInternalParams(ctx)->userPtr).stats;
}

HeadlessCanvas::HeadlessCanvas() : vg_(createHeadlessContext()), fonts_(loadEmbeddedFonts(vg_)) {}

HeadlessCanvas::~HeadlessCanvas() { deleteHeadlessContext(vg_); }

void HeadlessCanvas::beginFrame() {
    if (vg_ != nullptr) nvgBeginFrame(vg_, Layout960::kWidth, Layout960::kHeight, 1.0f);
}

void HeadlessCanvas::endFrame() {
    if (vg_ != nullptr) nvgEndFrame(vg_);
}

}  // namespace pmui
