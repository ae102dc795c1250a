// PNG pictures decoded with libpng into 8-bit RGBA pixels (window icon, later textures).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "ser/bytes.h"

namespace klov {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // rows top to bottom, 4 bytes a pixel
};

// The decoder's error text on failure.
std::expected<RgbaImage, std::string> decode_png(ByteView png);

}  // namespace klov
