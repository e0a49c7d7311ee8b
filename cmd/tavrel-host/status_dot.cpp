#include "status_dot.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "base/error.h"

namespace tavrel::host {
namespace {

cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::string StatusDot(uint8_t red, uint8_t green, uint8_t blue) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kDotSize, kDotSize);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    throw Error("status dot: cairo surface");
  }
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  // The coverage rule is exact per pixel, so the pixels are written rather
  // than stroked: cairo's own antialiasing would blur the edge differently.
  for (int y = 0; y < kDotSize; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < kDotSize; ++x) {
      const double c = std::clamp(8.0 - std::hypot(x + 0.5 - 8.0, y + 0.5 - 8.0), 0.0, 1.0);
      const auto a = static_cast<uint32_t>(255 * c);
      const auto r = static_cast<uint32_t>(red * c), g = static_cast<uint32_t>(green * c),
                 b = static_cast<uint32_t>(blue * c);
      // ARGB32 is premultiplied, native-endian 32-bit words.
      row[x] = c == 0 ? 0 : (a << 24) | (r << 16) | (g << 8) | b;
    }
  }
  cairo_surface_mark_dirty(s);
  std::string png;
  const cairo_status_t st = cairo_surface_write_to_png_stream(s, Append, &png);
  cairo_surface_destroy(s);
  if (st != CAIRO_STATUS_SUCCESS) throw Error("status dot: " + std::string(cairo_status_to_string(st)));
  return png;
}

}  // namespace tavrel::host
