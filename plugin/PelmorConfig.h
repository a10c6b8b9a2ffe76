#pragma once

#include "core/Config.h"

// Pelmor's identity and framework configuration, identical in both formats.
const fw::Config& pelmorConfig();
const fw::FormatIdentity& pelmorIdentity();
// What the VST3 and CLAP entry points create instances from.
const fw::PluginDefinition& pelmorDefinition();
