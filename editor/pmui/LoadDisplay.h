#pragma once
// The panel's views of the shared supply: the rail and load box (a scrolling history of how far
// the supply sagged and who pulled on it), the park lanes of every instance on the machine, and
// the small meters of the track band.

#include "nanovg.h"

struct NVGcontext;

namespace pmui {

struct PanelFonts;
struct PanelState;
struct ParkLane;
class HitMap;

// The rail and load box.
struct RailGeom {
    float x = 14;
    float y = 120;
    float w = 628;
    float h = 176;
    float split = 224;  // line between rail and load
    float railTop = 142;
    float railBottom = 216;
    float loadTop = 234;
    float loadBottom = 288;
};

// The rail is drawn hot (red) below this level of the shared supply.
inline constexpr float kRailHotBelow = 0.55f;

// Rail and load with their scale marks, banner and readout badges; registers `Rail` and `Load`
// when hits is given.
void drawRail(NVGcontext* vg, const PanelFonts& fonts, const PanelState& s, const RailGeom& g, HitMap* hits);

// One chip or bar per lane across (x, y, w, h); registers `ParkChip` per lane when hits is given.
void drawParkLanes(NVGcontext* vg, const PanelFonts& fonts, const PanelState& s, float x, float y, float w, float h,
                   HitMap* hits);
// Whether `laneCount` lanes across `width` units are drawn as chips (else as bars).
bool parkLanesAsChips(NVGcontext* vg, const PanelFonts& fonts, int laneCount, float width);

void drawParkChip(NVGcontext* vg, const PanelFonts& fonts, const ParkLane& lane, bool selected, float x, float y,
                  float w, float h);
void drawMeterRow(NVGcontext* vg, const PanelFonts& fonts, float x, float y, float w, const char* name,
                  const char* value, const char* note, float fraction, NVGcolor fillFrom, NVGcolor fillTo,
                  NVGcolor valueColour);
void drawVu(NVGcontext* vg, const PanelFonts& fonts, float x, float y, float level, const char* label);

}  // namespace pmui
