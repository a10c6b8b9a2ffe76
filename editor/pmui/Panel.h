#pragma once
// The panel drawn: one frame of the editor as a pure function of the panel state. While it
// draws, it fills the hit map with the rectangle of every control it shows, so what can be
// clicked is always exactly what is on screen.

#include "pmui/Layout960.h"

struct NVGcontext;

namespace pmui {

struct PanelFonts;
struct PanelState;
class HitMap;

// One knob to draw, built on the stack by the caller; the caller registers its hit area.
struct KnobSpec {
    float x = 0;  // top-left corner of the knob cell
    float y = 0;
    float size = 62;             // cell width and diameter of the dial area
    const char* label = "";      // title above the dial
    const char* valueText = "";  // formatted value below the dial
    const char* note = nullptr;  // small line below the value; null or "" draws nothing
    float value = 0;             // dial position 0..1
    float zoneFrom = -1;         // start of the marked "extreme" zone; negative = none
    bool showZones = false;      // the words "gentle" and "extreme" under the dial
    bool noteLow = false;        // the note 28 units below the dial instead of 17
    bool noteEm = false;         // the emphasised note style
};

// Draws the whole panel into the width x height (960 x 600) design space and fills `hits`
// (cleared first; null registers nothing).
void drawPanel(NVGcontext* vg, const PanelFonts& fonts, const PanelState& s, float width, float height, HitMap* hits);

// The header's action group (preset box, Save, A/B, Undo, Redo, Match, Delta, Bypass),
// right-aligned to xRight with its middle at yMid. With draw false it only measures. Returns the
// group's width; presetRectOut, when given, receives the preset box.
float headerActions(NVGcontext* vg, const PanelFonts& fonts, const PanelState& s, float xRight, float yMid, bool draw,
                    HitMap* hits, Layout960::Rect* presetRectOut);

void drawKnob(NVGcontext* vg, const PanelFonts& fonts, const KnobSpec& k);

// The maker's emblem inside the size x size mark square at (x, y).
void drawOrvoX(NVGcontext* vg, float x, float y, float size);

}  // namespace pmui
