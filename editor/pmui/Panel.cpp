#include "pmui/Panel.h"

namespace pmui {

void drawPanel(NVGcontext* /*vg*/, const PanelFonts& /*fonts*/, const PanelState& /*s*/, float /*width*/,
               float /*height*/, HitMap* /*hits*/) {}

void drawKnob(NVGcontext* /*vg*/, const PanelFonts& /*fonts*/, const KnobSpec& /*k*/) {}

}  // namespace pmui
