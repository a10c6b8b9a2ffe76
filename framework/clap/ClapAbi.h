#pragma once

// The CLAP ABI the adapter speaks: the Debian headers plus the later extensions of pelmor_abi.

#include <clap/entry.h>
#include <clap/events.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/gui.h>
#include <clap/ext/latency.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/host.h>
#include <clap/plugin-factory.h>
#include <clap/plugin.h>
#include <clap/process.h>
#include <clap/stream.h>

#include "ClapExtensions.h"

// NOLINTBEGIN(readability-identifier-naming)
namespace fw::clap {

// The CLAP version the plug-in reports (the ABI is stable from 1.0 on).
inline constexpr clap_version_t kReportedClapVersion = {1, 2, 10};

// The extension types under their ABI names, as the Debian headers' own types are.
using abi::clap_audio_ports_config_t;
using abi::clap_color_t;
using abi::clap_host_audio_ports_config_t;
using abi::clap_host_tail_t;
using abi::clap_host_track_info_t;
using abi::clap_plugin_audio_ports_config_t;
using abi::clap_plugin_render_t;
using abi::clap_plugin_tail_t;
using abi::clap_plugin_track_info_t;
using abi::clap_track_info_t;

}  // namespace fw::clap
// NOLINTEND(readability-identifier-naming)
