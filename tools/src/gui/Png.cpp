/*
 * Encodes an RGB image as a PNG file. Each row gets a leading filter byte, and all rows are
 * compressed in one zlib call into a single IDAT chunk. That chunk is framed by the signature, an
 * IHDR chunk and an empty IEND chunk, each with its length and CRC. The whole file is built in
 * memory and then written in one call.
 */
#include "Png.h"

#include <zlib.h>

#include <cstdio>

namespace phost::gui {
namespace {

// Writes v as four bytes, most significant first, which is the byte order PNG uses for lengths,
// sizes and CRCs.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// The CRC covers the four type bytes and the data but not the length, so it is computed from
// start, which is just past the length field.
void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
    put32(out, static_cast<uint32_t>(data.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    const uLong crc = crc32(0L, out.data() + start, static_cast<uInt>(out.size() - start));
    put32(out, static_cast<uint32_t>(crc));
}

}  // namespace

bool writePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb, std::string& error) {
    // The buffer must hold exactly three bytes per pixel: a 2x3 image needs 18 bytes, and anything
    // else is rejected before any output is made.
    if (width <= 0 || height <= 0 || rgb.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 3) {
        error = "no image to write";
        return false;
    }
    // Each row starts with filter type 0 (none).
    std::vector<uint8_t> raw;
    // Each row is width*3 bytes plus its filter byte, so a 2x3 image packs to 3 rows of 7 bytes,
    // 21 in all.
    raw.reserve(static_cast<size_t>(height) * (static_cast<size_t>(width) * 3 + 1));
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        const auto* row = rgb.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 3;
        raw.insert(raw.end(), row, row + static_cast<size_t>(width) * 3);
    }
    // compressBound gives the worst-case output size, so a single compress2 call always has room,
    // and it then sets packedSize to the real length.
    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(packedSize);
    if (compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK) {
        error = "compression failed";
        return false;
    }
    packed.resize(packedSize);

    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    put32(header, static_cast<uint32_t>(width));
    put32(header, static_cast<uint32_t>(height));
    header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter set, no interlace
    chunk(out, "IHDR", header);
    chunk(out, "IDAT", packed);
    chunk(out, "IEND", {});

    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        error = "cannot write '" + path + "'";
        return false;
    }
    // Both the write and the close must succeed; on failure the error is set but a partly written
    // file may be left behind.
    const bool ok = std::fwrite(out.data(), 1, out.size(), f) == out.size();
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed) error = "cannot write '" + path + "'";
    return ok && closed;
}

}  // namespace phost::gui
