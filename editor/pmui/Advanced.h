#pragma once
// The advanced section: what the shared machine is made of (quality, the six advanced knobs,
// the transfer curve, the locked calibration trim, the harmonic profile and the response at two
// levels), drawn over the machine band while it is open.

#include "pmui/Layout960.h"

struct NVGcontext;

namespace pmui {

struct PanelFonts;
struct PanelState;
class HitMap;

// Draws the section over `area` with its title row in `row` and registers its controls (always,
// also while the rest of the machine band registers nothing).
void drawAdvanced(NVGcontext* vg, const PanelFonts& fonts, const PanelState& s, const Layout960::Rect& area,
                  const Layout960::Rect& row, HitMap* hits);

}  // namespace pmui
