/*
 * Fits a host-proposed editor size to the plug-in's design aspect, then applies the plug-in's own
 * limits. Also supplies the size reported back to the host, falling back to the design size and
 * then to 960 x 600.
 */
#include "core/EditorSize.h"

#include <cstdint>

#include "core/PluginCore.h"

namespace fw {

void fitAspect(int& width, int& height, int aspectW, int aspectH) {
    if (width <= 0 || height <= 0 || aspectW <= 0 || aspectH <= 0) return;
    // width/aspectW <= height/aspectH, compared without division.
    const auto w = static_cast<std::int64_t>(width);
    const auto h = static_cast<std::int64_t>(height);
    // With a proposal of 1000 x 500 at aspect 960:600, 600000 > 480000, so the width is derived as
    // (480000 + 300) / 600 = 800, which gives 800 x 500.
    if (w * aspectH <= h * aspectW)
        height = static_cast<int>((w * aspectH + aspectW / 2) / aspectW);
    else
        width = static_cast<int>((h * aspectW + aspectH / 2) / aspectH);
    if (width < 1) width = 1;
    if (height < 1) height = 1;
}

bool constrainEditorSize(const PluginCore& core, int& width, int& height) {
    const int proposedW = width;
    const int proposedH = height;
    const Config& config = core.getConfig();
    fitAspect(width, height, config.plugWidth, config.plugHeight);
    // Runs after the aspect fit, so its limits win even when they break the aspect.
    core.ConstrainEditorResize(width, height);
    return width == proposedW && height == proposedH;
}

void editorSizeForHost(const PluginCore& core, int& width, int& height) {
    width = core.getEditorWidth();
    height = core.getEditorHeight();
    if (width <= 0 || height <= 0) {
        width = core.getConfig().plugWidth > 0 ? core.getConfig().plugWidth : 960;
        height = core.getConfig().plugHeight > 0 ? core.getConfig().plugHeight : 600;
    }
}

}  // namespace fw
