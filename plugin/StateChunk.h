#pragma once
// The instance state chunk: what an instance stores in the host's project besides its
// parameter values. Version 3, 316 bytes, native little-endian, no padding:
//
//   0   magic 0x50454C4D ("PELM" read most significant byte first)
//   4   version 3
//   8   custom track name, 64-byte text field (zeros when none is in force)
//   72  editor width, 76 editor height (960 x 600 when outside 100..8000)
//   80  linked preset name, 64-byte text field (zeros unless linked and unmodified)
//   144 A slot: drive (f32), anchor, valid;  156 B slot: drive, anchor, valid
//   168 active A/B slot
//   172 the 18 parameter values as doubles in index order
//
// Projects saved by older versions are read too: version 0 (values at 8), 1 (name and size,
// values at 80), 2 (and the preset name, values at 144), and headerless chunks (only the
// values). The header is a plain record here, so it is written and read without an instance;
// the values are the framework's (SerializeParams, UnserializeParams).

#include <cstdint>
#include <string>

#include "Registry.h"
#include "core/ByteChunk.h"

namespace pelmor {

inline constexpr std::uint32_t kStateMagic = 0x50454C4Du;
inline constexpr std::uint32_t kStateVersion = 3;
inline constexpr int kStateTextBytes = 64;  // text fields: at most 63 bytes, then zeros
inline constexpr std::int32_t kStateMinSide = 100;
inline constexpr std::int32_t kStateMaxSide = 8000;
inline constexpr std::int32_t kStateDefaultWidth = 960;
inline constexpr std::int32_t kStateDefaultHeight = 600;

// The header fields. Reading sets a `has...` flag for each field the chunk carried.
struct StateHeader {
    // Version 1 on. An empty name is none: a restore removes a custom name in force.
    bool hasName = false;
    std::string customName;
    // Both sides read and each inside 100..8000.
    bool hasSize = false;
    std::int32_t width = kStateDefaultWidth;
    std::int32_t height = kStateDefaultHeight;
    // Version 2 on: the preset the machine was linked to, empty for none.
    bool hasPreset = false;
    std::string presetName;
    // Version 3 on: this track's A/B slots. Mix and out are not stored (read as 1 and 0),
    // a drive is brought into range, an active slot other than 0 or 1 reads as 0.
    bool hasAb = false;
    TrackState ab[2] = {};
    bool abValid[2] = {true, false};
    std::int32_t abActive = 0;
};

// Appends the version 3 header (the parameter values follow it). Sides outside 100..8000 are
// written as 960 x 600; text is cut at 63 bytes. False when the chunk could not grow.
bool writeStateHeader(const StateHeader& header, fw::ByteChunk& chunk);

// Reads the header of a chunk starting at `start`. Returns where the parameter values begin:
// `start` itself for a chunk without the magic (headerless), -1 when a header is there but the
// chunk ends before its values can begin (nothing after the header is then read).
int readStateHeader(const fw::ByteChunk& chunk, int start, StateHeader& out);

}  // namespace pelmor
