#include "StateChunk.h"

#include <algorithm>
#include <cstring>

namespace pelmor {

namespace {

constexpr int kNameOffset = 8;
constexpr int kAbSlotBytes = 12;  // drive, anchor, valid
constexpr int kAbBlockBytes = 2 * kAbSlotBytes + 4;

bool sideInRange(std::int32_t v) { return v >= kStateMinSide && v <= kStateMaxSide; }

// Appends a 64-byte text field: at most 63 bytes of `text`, then zeros.
bool putText(fw::ByteChunk& chunk, const std::string& text) {
    char field[kStateTextBytes] = {};
    std::memcpy(field, text.data(), std::min<size_t>(strnlen(text.c_str(), text.size()), kStateTextBytes - 1));
    return chunk.putBytes(field, kStateTextBytes) >= 0;
}

// The text of a 64-byte field at `pos` (the caller made sure it is there), up to its first NUL
// and never past its 63rd byte.
std::string getText(const fw::ByteChunk& chunk, int pos) {
    char field[kStateTextBytes] = {};
    chunk.getBytes(field, kStateTextBytes - 1, pos);
    return std::string(field);
}

template <class T>
bool putValue(fw::ByteChunk& chunk, T v) {
    return chunk.put(&v) >= 0;
}

// Bytes left from `pos`, or -1 for an invalid position.
int remaining(const fw::ByteChunk& chunk, int pos) { return pos >= 0 && pos <= chunk.size() ? chunk.size() - pos : -1; }

}  // namespace

bool writeStateHeader(const StateHeader& header, fw::ByteChunk& chunk) {
    bool ok = putValue(chunk, kStateMagic) && putValue(chunk, kStateVersion);
    ok = putText(chunk, header.customName) && ok;
    ok = putValue(chunk, sideInRange(header.width) ? header.width : kStateDefaultWidth) && ok;
    ok = putValue(chunk, sideInRange(header.height) ? header.height : kStateDefaultHeight) && ok;
    ok = putText(chunk, header.presetName) && ok;
    for (int i = 0; i < 2; ++i) {
        ok = putValue(chunk, header.ab[i].drive) && ok;
        ok = putValue(chunk, std::int32_t{header.ab[i].anchor != 0 ? 1 : 0}) && ok;
        ok = putValue(chunk, std::int32_t{header.abValid[i] ? 1 : 0}) && ok;
    }
    return putValue(chunk, std::int32_t{header.abActive == 1 ? 1 : 0}) && ok;
}

int readStateHeader(const fw::ByteChunk& chunk, int start, StateHeader& out) {
    out = StateHeader{};
    std::uint32_t magic = 0;
    if (remaining(chunk, start) < 4 || chunk.get(&magic, start) < 0 || magic != kStateMagic) return start;

    // Versions above 3 read as 3: later versions only append fields.
    if (remaining(chunk, start) < 8) return -1;
    std::uint32_t version = 0;
    chunk.get(&version, start + 4);
    if (version == 0) return start + 8;

    // A chunk too short for the name counts as having none, and nothing after it is read.
    out.hasName = true;
    int pos = -1;
    if (remaining(chunk, start) >= kNameOffset + kStateTextBytes) {
        out.customName = getText(chunk, start + kNameOffset);
        pos = start + kNameOffset + kStateTextBytes;
    }

    if (remaining(chunk, pos) >= 8) {
        std::int32_t width = 0;
        std::int32_t height = 0;
        chunk.get(&width, pos);
        chunk.get(&height, pos + 4);
        pos += 8;
        // A size is taken only when both sides are plausible.
        if (sideInRange(width) && sideInRange(height)) {
            out.hasSize = true;
            out.width = width;
            out.height = height;
        }
    }

    if (version >= 2 && remaining(chunk, pos) >= kStateTextBytes) {
        out.hasPreset = true;
        out.presetName = getText(chunk, pos);
        pos += kStateTextBytes;
    }

    if (version >= 3 && remaining(chunk, pos) >= kAbBlockBytes) {
        for (int i = 0; i < 2; ++i) {
            float drive = 0.0f;
            std::int32_t anchor = 0;
            std::int32_t valid = 0;
            chunk.get(&drive, pos + kAbSlotBytes * i);
            chunk.get(&anchor, pos + kAbSlotBytes * i + 4);
            chunk.get(&valid, pos + kAbSlotBytes * i + 8);
            out.ab[i] = sanitized(TrackState{drive, anchor != 0 ? 1 : 0, 1.0f, 0.0f});
            out.abValid[i] = valid != 0;
        }
        std::int32_t active = 0;
        chunk.get(&active, pos + 2 * kAbSlotBytes);
        out.abActive = active == 1 ? 1 : 0;
        out.hasAb = true;
        pos += kAbBlockBytes;
    }
    return pos;
}

}  // namespace pelmor
