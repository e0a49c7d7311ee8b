#include "vision/detect/letterbox.h"

#include <gtest/gtest.h>

#include <vector>

#include "vision/detect/decode.h"

namespace tavrel::vision::detect {
namespace {

img::RGB Picture(int64_t w, int64_t h, auto colour) {
  base::Bytes pix(static_cast<size_t>(w * h * 3));
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      const auto [r, g, b] = colour(x, y);
      uint8_t* p = &pix[static_cast<size_t>((y * w + x) * 3)];
      p[0] = r, p[1] = g, p[2] = b;
    }
  }
  return *img::RGB::FromPixels(w, h, std::move(pix));
}

struct Rgb {
  uint8_t r, g, b;
};

// Value of plane c (0 blue, 1 green, 2 red) at (x, y).
float At(const std::vector<float>& item, int64_t side, int c, int64_t x, int64_t y) {
  return item[static_cast<size_t>(c * side * side + y * side + x)];
}

TEST(Letterbox, FullHdIsAThirdWithPaddingBelow) {
  // 3 x 3 blocks of one colour each survive the 1/3 box average exactly.
  const auto block = [](int64_t x, int64_t y) {
    return Rgb{uint8_t((x / 3) % 256), uint8_t((y / 3) % 200), uint8_t(255 - (x / 3) % 256)};
  };
  const img::RGB pic = Picture(1920, 1080, block);
  std::vector<float> item(3 * 640 * 640, -1);
  EXPECT_FLOAT_EQ(Letterbox(pic, 640, item), 1.0f / 3);
  for (int64_t y : {0, 100, 359}) {
    for (int64_t x : {0, 17, 639}) {
      const Rgb want = block(3 * x, 3 * y);
      EXPECT_EQ(At(item, 640, 0, x, y), want.b) << x << "," << y;
      EXPECT_EQ(At(item, 640, 1, x, y), want.g) << x << "," << y;
      EXPECT_EQ(At(item, 640, 2, x, y), want.r) << x << "," << y;
    }
  }
  for (int c = 0; c < 3; ++c) {
    for (int64_t y = 360; y < 640; ++y) {
      for (int64_t x = 0; x < 640; ++x) ASSERT_EQ(At(item, 640, c, x, y), kPadding) << c << " " << x << "," << y;
    }
  }
}

TEST(Letterbox, TallPictureSitsTopLeftWithPaddingRight) {
  const img::RGB pic = Picture(32, 64, [](int64_t, int64_t) { return Rgb{1, 2, 3}; });
  std::vector<float> item(3 * 64 * 64);
  EXPECT_EQ(Letterbox(pic, 64, item), 1.0f);
  for (int64_t y = 0; y < 64; ++y) {
    EXPECT_EQ(At(item, 64, 0, 31, y), 3);
    EXPECT_EQ(At(item, 64, 2, 31, y), 1);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(At(item, 64, c, 32, y), kPadding);
  }
}

TEST(Letterbox, SizesAtTheEdges) {
  struct Case {
    int64_t w, h;
    float scale;
    int64_t content_w, content_h;  // of the scaled picture
  } cases[] = {
      {0, 0, 1, 0, 0},       {1, 1, 64, 64, 64},    {8000, 4500, 0.008f, 64, 36},
      {10, 5, 6.4f, 64, 32}, {128, 1, 0.5f, 64, 1},  // the short side still gets one row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const img::RGB pic = Picture(c.w, c.h, [](int64_t, int64_t) { return Rgb{9, 9, 9}; });
    std::vector<float> item(3 * 64 * 64, -1);
    EXPECT_FLOAT_EQ(Letterbox(pic, 64, item), c.scale);
    for (int64_t y = 0; y < 64; ++y) {
      for (int64_t x = 0; x < 64; ++x) {
        const float want = x < c.content_w && y < c.content_h ? 9 : kPadding;
        ASSERT_EQ(At(item, 64, 1, x, y), want) << x << "," << y;
      }
    }
  }
}

TEST(Grid, CountsAndOrder) {
  EXPECT_EQ(AnchorCount(640), 8400);
  EXPECT_EQ(AnchorCount(416), 3549);
  EXPECT_EQ(AnchorCount(64), 84);
  const auto grid = BuildGrid(64);
  ASSERT_EQ(grid.size(), 84u);
  const auto is = [](const Anchor& a, float x, float y, float s) { return a.x == x && a.y == y && a.stride == s; };
  EXPECT_TRUE(is(grid[0], 0, 0, 8));
  EXPECT_TRUE(is(grid[13], 5, 1, 8));  // row outer, column inner
  EXPECT_TRUE(is(grid[63], 7, 7, 8));
  EXPECT_TRUE(is(grid[64], 0, 0, 16));
  EXPECT_TRUE(is(grid[83], 1, 1, 32));
}

}  // namespace
}  // namespace tavrel::vision::detect
