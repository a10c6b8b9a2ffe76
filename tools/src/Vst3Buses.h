// The audio buses of a VST3 component: what `info` shows of them, and the speaker arrangement
// the host asks for before activation.
#pragma once

#include <travesty/audio_processor.h>
#include <travesty/component.h>

#include <string>

#include "Json.h"

namespace phost::vst3 {

// Adds the audio buses of each direction (name, channels, type, flags) and the event bus counts.
void describeBuses(v3_component** component, Json& out);

// Asks for `numIn` / `numOut` channels (1 or 2) on the main buses, the others stereo, and
// activates the main buses. A plug-in that refuses the request but already has the layout is
// accepted. False with `error` set when there is no main bus or the layout is refused.
bool arrangeMainBuses(v3_component** component, v3_audio_processor** processor, int numIn, int numOut,
                      std::string& error);

}  // namespace phost::vst3
