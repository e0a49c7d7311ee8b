#include "status_dot.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstring>

namespace tavrel::host {
namespace {

struct Reader {
  const std::string* png;
  size_t at = 0;
};

cairo_status_t Read(void* closure, unsigned char* data, unsigned int length) {
  auto* r = static_cast<Reader*>(closure);
  if (r->png->size() - r->at < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, r->png->data() + r->at, length);
  r->at += length;
  return CAIRO_STATUS_SUCCESS;
}

// The alpha of every pixel of the PNG, read back by cairo's own decoder.
std::vector<int> Alphas(const std::string& png) {
  Reader r{&png};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(Read, &r);
  EXPECT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(s), kDotSize);
  EXPECT_EQ(cairo_image_surface_get_height(s), kDotSize);
  std::vector<int> a;
  const unsigned char* data = cairo_image_surface_get_data(s);
  for (int y = 0; y < kDotSize; ++y) {
    for (int x = 0; x < kDotSize; ++x) {
      uint32_t px;
      std::memcpy(&px, data + y * cairo_image_surface_get_stride(s) + x * 4, 4);
      a.push_back(static_cast<int>(px >> 24));
    }
  }
  cairo_surface_destroy(s);
  return a;
}

TEST(StatusDotTest, CornersAreClearAndCentreOpaque) {
  for (const auto& png : {StatusDot(52, 199, 89), StatusDot(255, 59, 48)}) {
    const auto a = Alphas(png);
    ASSERT_EQ(a.size(), 256u);
    auto at = [&](int x, int y) { return a[y * kDotSize + x]; };
    EXPECT_EQ(at(0, 0), 0);
    EXPECT_EQ(at(15, 0), 0);
    EXPECT_EQ(at(0, 15), 0);
    EXPECT_EQ(at(15, 15), 0);
    for (int y : {7, 8}) {
      for (int x : {7, 8}) EXPECT_EQ(at(x, y), 255);
    }
    // The edge is antialiased: the centre of (0, 7) lies 7.517 from the
    // picture's, so it is 0.483 covered.
    EXPECT_EQ(at(0, 7), 123);
  }
}

}  // namespace
}  // namespace tavrel::host
