// Screenshots of the test build: the finished frame read back before it is shown.
#include <SDL_opengl.h>
#include <png.h>

#include <cstring>
#include <vector>

#include "gui/test_hook.h"

namespace klov {

bool write_frame_png(const std::string& path, int w, int h) {
  if (w <= 0 || h <= 0) return false;
  const std::size_t row = static_cast<std::size_t>(w) * 4;
  std::vector<std::uint8_t> pixels(row * static_cast<std::size_t>(h));
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  // OpenGL's rows run bottom to top, a PNG's top to bottom.
  std::vector<std::uint8_t> flipped(pixels.size());
  for (int y = 0; y < h; ++y)
    std::memcpy(flipped.data() + static_cast<std::size_t>(y) * row,
                pixels.data() + static_cast<std::size_t>(h - 1 - y) * row, row);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGBA;
  return png_image_write_to_file(&image, path.c_str(), 0, flipped.data(),
                                 static_cast<png_int_32>(row), nullptr) != 0;
}

}  // namespace klov
