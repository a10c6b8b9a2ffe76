// CLAP extensions the packaged CLAP 1.1 headers lack: tail, render, audio-ports-config,
// track-info and log. CLAP is ABI-stable from 1.0 on, so these later extensions work with the
// 1.1 declarations of plugin and host. Shared by the plug-in framework, pelmor-host and the
// test plug-in; the asserts below pin the x86-64 layout the ABI documents.
#pragma once

#include <clap/host.h>
#include <clap/plugin.h>
#include <clap/string-sizes.h>

#include <cstddef>
#include <cstdint>

// The declarations mirror the C ABI and keep its names.
// NOLINTBEGIN(readability-identifier-naming)

namespace fw::abi {

// ---- tail ----
inline constexpr char kClapExtTail[] = "clap.tail";
// A tail of this many samples or more never ends.
inline constexpr uint32_t kClapTailInfinite = 0xFFFFFFFFu;
struct clap_plugin_tail_t {
    uint32_t (*get)(const clap_plugin_t* plugin);
};
struct clap_host_tail_t {
    void (*changed)(const clap_host_t* host);
};

// ---- render ----
inline constexpr char kClapExtRender[] = "clap.render";
enum : int32_t { kClapRenderRealtime = 0, kClapRenderOffline = 1 };
struct clap_plugin_render_t {
    bool (*has_hard_realtime_requirement)(const clap_plugin_t* plugin);
    bool (*set)(const clap_plugin_t* plugin, int32_t mode);
};

// ---- audio ports configuration ----
inline constexpr char kClapExtAudioPortsConfig[] = "clap.audio-ports-config";
struct clap_audio_ports_config_t {
    clap_id id;
    char name[CLAP_NAME_SIZE];
    uint32_t input_port_count;
    uint32_t output_port_count;
    bool has_main_input;
    uint32_t main_input_channel_count;
    const char* main_input_port_type;
    bool has_main_output;
    uint32_t main_output_channel_count;
    const char* main_output_port_type;
};
struct clap_plugin_audio_ports_config_t {
    uint32_t (*count)(const clap_plugin_t* plugin);
    bool (*get)(const clap_plugin_t* plugin, uint32_t index, clap_audio_ports_config_t* config);
    bool (*select)(const clap_plugin_t* plugin, clap_id config_id);
};
struct clap_host_audio_ports_config_t {
    void (*rescan)(const clap_host_t* host);
};

// ---- track info ----
// Older hosts offer it only under the draft id (same layout): ask for the final id first.
inline constexpr char kClapExtTrackInfo[] = "clap.track-info/1";
inline constexpr char kClapExtTrackInfoDraft[] = "clap.track-info.draft/1";
struct clap_color_t {
    uint8_t alpha;
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};
enum : uint64_t {
    kClapTrackInfoHasTrackName = 1u << 0,
    kClapTrackInfoHasTrackColor = 1u << 1,
    kClapTrackInfoHasAudioChannel = 1u << 2,
    kClapTrackInfoIsForReturnTrack = 1u << 3,
    kClapTrackInfoIsForBus = 1u << 4,
    kClapTrackInfoIsForMaster = 1u << 5,
};
struct clap_track_info_t {
    uint64_t flags;
    char name[CLAP_NAME_SIZE];
    clap_color_t color;
    int32_t audio_channel_count;
    const char* audio_port_type;
};
struct clap_plugin_track_info_t {
    void (*changed)(const clap_plugin_t* plugin);
};
struct clap_host_track_info_t {
    bool (*get)(const clap_host_t* host, clap_track_info_t* info);
};

// ---- log ----
inline constexpr char kClapExtLog[] = "clap.log";
using clap_log_severity = int32_t;
enum : clap_log_severity {
    kClapLogDebug = 0,
    kClapLogInfo = 1,
    kClapLogWarning = 2,
    kClapLogError = 3,
    kClapLogFatal = 4,
    kClapLogHostMisbehaving = 5,
    kClapLogPluginMisbehaving = 6,
};
struct clap_host_log_t {
    void (*log)(const clap_host_t* host, clap_log_severity severity, const char* msg);
};

// ---- layout as the ABI documents it (x86-64: 8-byte pointers, natural alignment) ----
static_assert(sizeof(void*) == 8, "the layouts below are those of x86-64");
static_assert(CLAP_NAME_SIZE == 256);

static_assert(sizeof(clap_plugin_tail_t) == 8);
static_assert(sizeof(clap_host_tail_t) == 8);
static_assert(offsetof(clap_plugin_render_t, has_hard_realtime_requirement) == 0);
static_assert(offsetof(clap_plugin_render_t, set) == 8 && sizeof(clap_plugin_render_t) == 16);

static_assert(offsetof(clap_audio_ports_config_t, id) == 0);
static_assert(offsetof(clap_audio_ports_config_t, name) == 4);
static_assert(offsetof(clap_audio_ports_config_t, input_port_count) == 260);
static_assert(offsetof(clap_audio_ports_config_t, output_port_count) == 264);
static_assert(offsetof(clap_audio_ports_config_t, has_main_input) == 268);
static_assert(offsetof(clap_audio_ports_config_t, main_input_channel_count) == 272);
static_assert(offsetof(clap_audio_ports_config_t, main_input_port_type) == 280);
static_assert(offsetof(clap_audio_ports_config_t, has_main_output) == 288);
static_assert(offsetof(clap_audio_ports_config_t, main_output_channel_count) == 292);
static_assert(offsetof(clap_audio_ports_config_t, main_output_port_type) == 296);
static_assert(sizeof(clap_audio_ports_config_t) == 304);
static_assert(offsetof(clap_plugin_audio_ports_config_t, count) == 0);
static_assert(offsetof(clap_plugin_audio_ports_config_t, get) == 8);
static_assert(offsetof(clap_plugin_audio_ports_config_t, select) == 16);
static_assert(sizeof(clap_plugin_audio_ports_config_t) == 24);
static_assert(sizeof(clap_host_audio_ports_config_t) == 8);

static_assert(sizeof(clap_color_t) == 4 && alignof(clap_color_t) == 1);
static_assert(offsetof(clap_color_t, alpha) == 0 && offsetof(clap_color_t, red) == 1);
static_assert(offsetof(clap_color_t, green) == 2 && offsetof(clap_color_t, blue) == 3);
static_assert(offsetof(clap_track_info_t, flags) == 0);
static_assert(offsetof(clap_track_info_t, name) == 8);
static_assert(offsetof(clap_track_info_t, color) == 264);
static_assert(offsetof(clap_track_info_t, audio_channel_count) == 268);
static_assert(offsetof(clap_track_info_t, audio_port_type) == 272);
static_assert(sizeof(clap_track_info_t) == 280);
static_assert(sizeof(clap_plugin_track_info_t) == 8);
static_assert(sizeof(clap_host_track_info_t) == 8);

static_assert(sizeof(clap_log_severity) == 4);
static_assert(sizeof(clap_host_log_t) == 8);

}  // namespace fw::abi
// NOLINTEND(readability-identifier-naming)
