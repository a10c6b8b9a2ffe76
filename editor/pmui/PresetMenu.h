#pragma once
// The preset menu: a modal list hanging under the header's preset box, factory presets first,
// then the user's own with Rename and Delete, and the field that names a new preset.

#include "pmui/Layout960.h"

struct NVGcontext;

namespace pmui {

struct PanelFonts;
struct PanelState;
class HitMap;

// Height of the menu before it is cut to the window: a header and rows per group, the empty
// user line when there is no user preset, the new-preset field when active, and the line on
// edits the preset file does not hold when there are any.
float presetMenuHeight(int factoryCount, int userCount, bool fieldActive, bool saveNote = false);

// Draws the menu under `anchor` (the preset box) and registers only its own areas, the backdrop
// over the whole width x height first.
void drawPresetMenu(NVGcontext* vg, const PanelFonts& fonts, const PanelState& s, float width, float height,
                    const Layout960::Rect& anchor, HitMap* hits);

}  // namespace pmui
