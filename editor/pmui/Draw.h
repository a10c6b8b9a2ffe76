#pragma once
// The drawing primitives every part of the panel goes through: text in a named role (letter
// spacing, upper-casing, the double strike), wrapped and shortened text, the pill and split-pill
// buttons, gradient stop bars and a few recorded shapes. Render thread only; coordinates in
// design units.

#include "nanovg.h"
#include "pmui/DrawRecorder.h"
#include "pmui/Fonts.h"
#include "pmui/Layout960.h"
#include "pmui/Palette.h"
#include "pmui/Type.h"

namespace pmui {

// The font handle a role draws with: mono, else bold, else regular; a face that failed to load
// falls back to regular, then bold. -1 when none is usable (the text functions then draw nothing).
int faceFor(const PanelFonts& fonts, const TypeSpec& spec);

// Advance width of `text` (nullptr counts as "") in `spec`, including the letter spacing after
// the last glyph; 0 for an empty text.
float specWidth(NVGcontext* ctx, const PanelFonts& fonts, const TypeSpec& spec, const char* text);

// One line of text with its vertical middle at y. `align`: NVG_ALIGN_LEFT, NVG_ALIGN_CENTER or
// NVG_ALIGN_RIGHT (other bits ignored); centred and right-aligned text leave the trailing letter
// spacing out, so right-aligned text ends at x. Unless `singlePass`, the text is drawn twice at
// the same place, which makes it heavier.
void specText(NVGcontext* ctx, const PanelFonts& fonts, const TypeSpec& spec, float x, float y, NVGcolor color,
              const char* text, int align = NVG_ALIGN_LEFT, bool singlePass = false);

// Word-wrapped text from y (top of the first line) within maxWidth; returns the height used
// (lines x lineHeight). A word wider than maxWidth stays whole on its own line.
float specTextWrapped(NVGcontext* ctx, const PanelFonts& fonts, const TypeSpec& spec, float x, float y, float maxWidth,
                      NVGcolor color, const char* text, float lineHeight);

// Left-aligned text with its middle at y in font `fontId` at NanoVG size `size` (no spacing, no
// upper-casing), shortened with "…" (whole characters only) to fit maxWidth; nothing is drawn
// when not even "…" fits.
void textEllipsis(NVGcontext* ctx, int fontId, float x, float y, float maxWidth, float size, NVGcolor color,
                  const char* text);

struct GradientStop {
    float t;  // 0..1 along the bar
    NVGcolor color;
};

// Fills the rectangle with a horizontal piecewise gradient through `count` stops.
void fillStopBar(NVGcontext* ctx, float x, float y, float w, float h, const GradientStop* stops, int count);

// A button: rounded box with its label in the `pill` role, lit in `accent` when on; `dim` greys
// the label.
void drawPill(NVGcontext* ctx, const PanelFonts& fonts, const Layout960::Rect& rect, const char* label, bool on,
              NVGcolor accent, bool dim);

// A button split into a 14-unit top half (this track) and a bottom half ("All": every instance).
void drawSplitPill(NVGcontext* ctx, const PanelFonts& fonts, const Layout960::Rect& rect, const char* label,
                   bool thisOn, bool allOn, NVGcolor accent);

// Plain shapes that report themselves to the draw recorder.
void fillRect(NVGcontext* ctx, const Layout960::Rect& r, NVGcolor color);
void fillRoundedRect(NVGcontext* ctx, const Layout960::Rect& r, float radius, NVGcolor color);
void strokeRoundedRect(NVGcontext* ctx, const Layout960::Rect& r, float radius, float width, NVGcolor color);

}  // namespace pmui
