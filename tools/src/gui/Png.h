// A minimal PNG writer: 8-bit RGB, no interlace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace phost::gui {

// rgb holds width x height pixels, three bytes each, rows top to bottom.
bool writePng(const std::string& path, int width, int height, const std::vector<uint8_t>& rgb, std::string& error);

}  // namespace phost::gui
