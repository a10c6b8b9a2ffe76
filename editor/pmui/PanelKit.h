#pragma once
// Small drawing helpers shared by the panel's drawing units: filled and outlined shapes, gradients
// and the hit registration that honours a null hit map. Every colour still goes through the
// primitives' tint filter; these only save repeating the NanoVG path calls.

#include <nanovg.h>

#include "pmui/Draw.h"
#include "pmui/Fonts.h"
#include "pmui/HitMap.h"
#include "pmui/Layout960.h"
#include "pmui/Palette.h"
#include "pmui/PanelState.h"
#include "pmui/Type.h"

namespace pmui::kit {

using Ctrl = PanelState::Ctrl;
using Rect = Layout960::Rect;

inline void fillRect(NVGcontext* vg, float x, float y, float w, float h, NVGcolor c) {
    pmui::fillRect(vg, Rect{x, y, w, h}, c);
}

inline void fillRound(NVGcontext* vg, float x, float y, float w, float h, float r, NVGcolor c) {
    fillRoundedRect(vg, Rect{x, y, w, h}, r, c);
}

inline void strokeRound(NVGcontext* vg, float x, float y, float w, float h, float r, NVGcolor line, float width) {
    strokeRoundedRect(vg, Rect{x, y, w, h}, r, width, line);
}

// A rounded box filled and outlined 1 unit wide.
inline void box(NVGcontext* vg, float x, float y, float w, float h, float r, NVGcolor fill, NVGcolor line) {
    fillRound(vg, x, y, w, h, r, fill);
    strokeRound(vg, x, y, w, h, r, line, 1.0f);
}

// A rounded box filled with a vertical gradient from y0 (colour a) to y1 (colour b).
inline void fillRoundVGrad(NVGcontext* vg, float x, float y, float w, float h, float r, float y0, float y1, NVGcolor a,
                           NVGcolor b) {
    nvgBeginPath(vg);
    nvgRoundedRect(vg, x, y, w, h, r);
    nvgFillPaint(vg, nvgLinearGradient(vg, 0, y0, 0, y1, a, b));
    nvgFill(vg);
}

inline void fillCircle(NVGcontext* vg, float cx, float cy, float r, NVGcolor c) {
    nvgBeginPath(vg);
    nvgCircle(vg, cx, cy, r);
    nvgFillColor(vg, c);
    nvgFill(vg);
}

inline void line(NVGcontext* vg, float x0, float y0, float x1, float y1, float width, NVGcolor c) {
    nvgBeginPath(vg);
    nvgMoveTo(vg, x0, y0);
    nvgLineTo(vg, x1, y1);
    nvgStrokeColor(vg, c);
    nvgStrokeWidth(vg, width);
    nvgStroke(vg);
}

// Horizontal dashes `on` long every `period` units from x0 up to x1, `width` high, centred on y.
inline void hDashes(NVGcontext* vg, float x0, float x1, float y, float on, float period, float width, NVGcolor c) {
    nvgBeginPath(vg);
    for (float x = x0; x < x1; x += period) {
        const float len = x + on > x1 ? x1 - x : on;
        nvgRect(vg, x, y - width / 2, len, width);
    }
    nvgFillColor(vg, c);
    nvgFill(vg);
}

inline void hit(HitMap* hits, Ctrl ctrl, Rect r, int index = -1) {
    if (hits) hits->add(ctrl, r, index);
}

inline void hitKnob(HitMap* hits, Ctrl ctrl, Rect r, float lo, float hi, int index = -1) {
    if (hits) hits->addKnob(ctrl, r, lo, hi, index);
}

// Text in a role; left-aligned, double-struck unless told otherwise.
inline void text(NVGcontext* vg, const PanelFonts& f, const TypeSpec& spec, float x, float y, NVGcolor c, const char* s,
                 int align = NVG_ALIGN_LEFT, bool once = false) {
    specText(vg, f, spec, x, y, c, s, align, once);
}

// One run of a line made of several styles: drawn left-aligned at x; returns its width.
inline float run(NVGcontext* vg, const PanelFonts& f, const TypeSpec& spec, float x, float y, NVGcolor c,
                 const char* s) {
    specText(vg, f, spec, x, y, c, s, NVG_ALIGN_LEFT, false);
    return specWidth(vg, f, spec, s);
}

inline float width(NVGcontext* vg, const PanelFonts& f, const TypeSpec& spec, const char* s) {
    return specWidth(vg, f, spec, s);
}

}  // namespace pmui::kit
