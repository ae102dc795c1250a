/*
 * Decodes in libpng's two steps: the header gives the dimensions, then the pixels are written into
 * a buffer sized from them.
 */
#include "gui/png_image.h"

#include <png.h>

namespace klov {

std::expected<RgbaImage, std::string> decode_png(ByteView png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
    return std::unexpected(std::string(image.message));
  // Must be set before PNG_IMAGE_SIZE, which derives the buffer's size from it: a 16 x 16 picture
  // then needs 1024 bytes.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  out.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected(message);
  }
  return out;
}

}  // namespace klov
