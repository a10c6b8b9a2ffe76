#pragma once
// The status line's explanation of the hovered control: a short title and what the control does
// in this shared-machine design.

#include <string>

#include "pmui/PanelState.h"

namespace pmui {

// Fills title and text for `ctrl` (None: nothing hovered) from a panel state whose instance
// count, delta switches and editor scale are already set.
void controlHint(PanelState::Ctrl ctrl, const PanelState& s, std::string& title, std::string& text);

}  // namespace pmui
