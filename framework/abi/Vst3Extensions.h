// VST3 declarations the packaged travesty headers lack: the channel context listener through
// which a host names the plug-in's track (interface, id, attribute keys) and the speaker
// arrangements of a mono and a stereo bus. Shared by the plug-in framework, pelmor-host and
// the test plug-in; the asserts below pin the x86-64 layout.
#pragma once

#include <travesty/audio_processor.h>
#include <travesty/base.h>
#include <travesty/message.h>

#include <cstddef>
#include <cstdint>

// The declarations mirror the C ABI and keep its names.
// NOLINTBEGIN(readability-identifier-naming)

namespace fw::abi {

// The host calls it on the edit controller after `initialize` and whenever the channel's name,
// colour or position changes. A plug-in that implements it answers `query_interface` for the id.
struct v3_info_listener {
    v3_result(V3_API* set_channel_context_infos)(void* self, v3_attribute_list** list);
};
inline constexpr v3_tuid v3_info_listener_iid = V3_ID(0x0F194781, 0x8D984ADA, 0xBBA0C1EF, 0xC011D8D0);
// The complete vtable, as travesty's `*_cpp` structs spell them: FUnknown first.
struct v3_info_listener_cpp : v3_funknown {
    v3_info_listener listener;
};

// Keys of the attribute list: the name is UTF-16, read with `get_string` (size in bytes); its
// length in units is optional. Other keys (colour, index ...) may be ignored.
inline constexpr char kChannelNameKey[] = "channel name";
inline constexpr char kChannelNameLengthKey[] = "channel name length";

// Speaker arrangements: stereo is left | right; mono is the single mono speaker (bit 19), not
// travesty's V3_SPEAKER_C.
inline constexpr v3_speaker_arrangement kSpeakerArrStereo = 0x3;
inline constexpr v3_speaker_arrangement kSpeakerArrMono = 0x80000;

// ---- layout as the ABI documents it (x86-64) ----
static_assert(sizeof(void*) == 8, "the layouts below are those of x86-64");
static_assert(sizeof(v3_info_listener) == 8);
// FUnknown's three entries, then the one method (a derived struct has no offsetof).
static_assert(sizeof(v3_funknown) == 24);
static_assert(sizeof(v3_info_listener_cpp) == 32);
// V3_ID writes each 32-bit word most significant byte first on Linux.
static_assert(v3_info_listener_iid[0] == 0x0F && v3_info_listener_iid[3] == 0x81);
static_assert(v3_info_listener_iid[4] == 0x8D && v3_info_listener_iid[11] == 0xEF);
static_assert(v3_info_listener_iid[12] == 0xC0 && v3_info_listener_iid[15] == 0xD0);
static_assert(sizeof(v3_speaker_arrangement) == 8);
static_assert(kSpeakerArrStereo == (V3_SPEAKER_L | V3_SPEAKER_R));

}  // namespace fw::abi
// NOLINTEND(readability-identifier-naming)
