#include "vision/img/rgb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "vision/img/picture_testing.h"

namespace tavrel::img {
namespace {

using testing::NoiseRgb;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

const uint8_t* At(const RGB& p, int64_t x, int64_t y) { return p.pix().data() + (y * p.w() + x) * 3; }

TEST(RgbTest, ConstructorsCheckTheBufferLength) {
  EXPECT_TRUE(RGB::FromPixels(2, 3, base::Bytes(18)));
  EXPECT_FALSE(RGB::FromPixels(2, 3, base::Bytes(17)));
  EXPECT_FALSE(RGB::FromPixels(2, 3, base::Bytes(19)));
  EXPECT_FALSE(RGB::FromPixels(-1, -3, base::Bytes(9)));
  // 3 * w * h wraps to 0 in 64 bits without the check.
  EXPECT_FALSE(RGB::FromPixels(int64_t{1} << 62, 4, base::Bytes()));
  EXPECT_TRUE(RGB::Black(int64_t{1} << 62, 4).empty());
  const RGB black = RGB::Black(0, 180);  // a zero side keeps the other
  EXPECT_EQ(black.w(), 0);
  EXPECT_EQ(black.h(), 180);
  EXPECT_TRUE(black.empty());
}

TEST(RgbTest, AMovedFromPictureIsTheEmptyPicture) {
  RGB a = NoiseRgb(4, 4);
  RGB b = std::move(a);
  EXPECT_EQ(a.w(), 0);  // NOLINT(bugprone-use-after-move): the state is the contract
  EXPECT_EQ(a.h(), 0);
  EXPECT_TRUE(a.pix().empty());
  EXPECT_TRUE(a.Crop(Rect{0, 0, 4, 4}).empty());  // nothing is read from a stale size
  const base::Bytes buf = std::move(b).Release();
  EXPECT_EQ(buf.size(), 48u);
  EXPECT_EQ(b.w(), 0);  // NOLINT(bugprone-use-after-move)
}

TEST(RgbTest, CloneIsADeepCopy) {
  RGB a = NoiseRgb(3, 2);
  const RGB b = a.Clone();
  a.mutable_pix()[0] ^= 0xff;
  EXPECT_EQ(b.w(), 3);
  EXPECT_NE(a.pix()[0], b.pix()[0]);
}

TEST(RgbTest, CropTruncatesTheBoxAndClips) {
  const RGB src = NoiseRgb(100, 100);
  struct Case {
    Rect box;
    int64_t x0, y0, w, h;  // w = 0: the empty picture
  };
  const Case cases[] = {
      {{10.7f, 0, 20.3f, 10}, 10, 0, 10, 10},  // columns 10..19: truncated, not rounded outwards
      {{-5, -5, 3, 2}, 0, 0, 3, 2},
      {{95, 90, 130, 1e30f}, 95, 90, 5, 10},
      {{200, 0, 300, 10}, 0, 0, 0, 0},    // wholly outside
      {{20, 0, 20, 10}, 0, 0, 0, 0},      // X1 == X0
      {{30, 0, 20, 10}, 0, 0, 0, 0},      // inverted
      {{kNaN, 0, 50, 50}, 0, 0, 50, 50},  // a NaN near edge clamps to 0
      {{0, 0, kNaN, 50}, 0, 0, 0, 0},     // a NaN far edge crops to empty
      {{-kInf, -kInf, kInf, kInf}, 0, 0, 100, 100},
      {{-1e30f, 0, -1e30f, 10}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const RGB out = src.Crop(c.box);
    ASSERT_EQ(out.w(), c.w) << c.box.x0 << " " << c.box.x1;
    ASSERT_EQ(out.h(), c.h);
    if (c.w == 0) continue;
    for (int64_t y = 0; y < c.h; ++y) {
      for (int64_t x = 0; x < c.w; ++x) ASSERT_EQ(0, std::memcmp(At(out, x, y), At(src, c.x0 + x, c.y0 + y), 3));
    }
  }
}

// Resizing by the definitions, written from the formulas independently of
// the precomputed taps and spans of the implementation.
uint8_t BilinearRef(const RGB& s, double x, double y, int c) {
  const double fx = std::max(0.0, std::min(x, double(s.w() - 1))), fy = std::max(0.0, std::min(y, double(s.h() - 1)));
  const int64_t x0 = int64_t(std::floor(fx)), y0 = int64_t(std::floor(fy));
  const int64_t x1 = std::min(x0 + 1, s.w() - 1), y1 = std::min(y0 + 1, s.h() - 1);
  const double dx = fx - double(x0), dy = fy - double(y0);
  const double v = (At(s, x0, y0)[c] * (1 - dx) + At(s, x1, y0)[c] * dx) * (1 - dy) +
                   (At(s, x0, y1)[c] * (1 - dx) + At(s, x1, y1)[c] * dx) * dy;
  return uint8_t(v + 0.5);
}

uint8_t BoxRef(const RGB& s, int64_t i, int64_t j, int64_t w, int64_t h, int c) {
  const double sx = double(s.w()) / double(w), sy = double(s.h()) / double(h);
  const int64_t y0 = int64_t(j * sy), y1 = std::min(s.h(), std::max(int64_t((j + 1) * sy), y0 + 1));
  const int64_t x0 = int64_t(i * sx), x1 = std::min(s.w(), std::max(int64_t((i + 1) * sx), x0 + 1));
  uint64_t sum = 0;
  for (int64_t y = y0; y < y1; ++y)
    for (int64_t x = x0; x < x1; ++x) sum += At(s, x, y)[c];
  return uint8_t(sum / uint64_t((y1 - y0) * (x1 - x0)));
}

TEST(RgbTest, ResizeChoosesBilinearUpToAFactorOfTwoAndBoxesBeyond) {
  const RGB src = NoiseRgb(640, 360);
  struct Case {
    int64_t w, h;
    bool box;
  };
  const Case cases[] = {
      {320, 180, false},  // factor exactly 2
      {319, 180, true},   // one axis beyond 2: both axes box
      {700, 100, true},   // enlarged axis in the box path: one pixel each
      {1000, 500, false}, {213, 120, true},
  };
  for (const auto& c : cases) {
    const RGB out = src.Resize(c.w, c.h);
    ASSERT_EQ(out.w(), c.w);
    ASSERT_EQ(out.h(), c.h);
    const double sx = 640.0 / double(c.w), sy = 360.0 / double(c.h);
    for (int64_t j = 0; j < c.h; j += 7) {
      for (int64_t i = 0; i < c.w; i += 5) {
        for (int ch = 0; ch < 3; ++ch) {
          const uint8_t want = c.box ? BoxRef(src, i, j, c.w, c.h, ch)
                                     : BilinearRef(src, (i + 0.5) * sx - 0.5, (j + 0.5) * sy - 0.5, ch);
          ASSERT_EQ(At(out, i, j)[ch], want) << c.w << "x" << c.h << " at " << i << "," << j;
        }
      }
    }
  }
}

TEST(RgbTest, ResizeSumsBoxesTooLargeFor32Bits) {
  // 4200 x 4200 white into one pixel: 255 * 17.64 million overflows 32 bits.
  RGB white = RGB::Black(4200, 4200);
  std::fill(white.mutable_pix().begin(), white.mutable_pix().end(), 255);
  const RGB one = white.Resize(1, 1);
  EXPECT_EQ(one.pix()[0], 255);
  EXPECT_EQ(one.pix()[2], 255);
}

TEST(RgbTest, ResizeWithAZeroSideGivesABlackPicture) {
  const RGB src = NoiseRgb(8, 8);
  const RGB a = src.Resize(0, 10);
  EXPECT_EQ(a.w(), 0);
  EXPECT_EQ(a.h(), 10);
  const RGB b = RGB::Black(0, 5).Resize(4, 3);
  ASSERT_EQ(b.w(), 4);
  ASSERT_EQ(b.h(), 3);
  for (uint8_t v : b.pix()) EXPECT_EQ(v, 0);
  EXPECT_TRUE(src.Resize(-4, 3).empty());
  EXPECT_EQ(src.Resize(-4, 3).w(), 0);
}

TEST(RgbTest, WarpSamplesThroughTheTransformAndBlacksOutsideHalfAPixel) {
  const RGB src = NoiseRgb(20, 10);
  const RGB same = src.Warp(Affine{}, 20, 10);
  ASSERT_EQ(same.w(), 20);
  EXPECT_TRUE(std::equal(same.pix().begin(), same.pix().end(), src.pix().begin()));

  struct Case {
    double x;
    bool black;
  };
  for (const Case c : {Case{-0.6, true}, Case{-0.4, false}, Case{19.4, false}, Case{19.6, true}}) {
    const RGB out = src.Warp(Affine{1, 0, c.x, 0, 1, 0}, 1, 1);  // pixel (0, 0) maps to (x, 0)
    const uint8_t* want = c.black ? nullptr : At(src, c.x < 0 ? 0 : 19, 0);
    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(out.pix()[size_t(ch)], want ? want[ch] : 0) << c.x;
  }
  const RGB nan = src.Warp(Affine{std::nan(""), 0, 0, 0, 1, 0}, 2, 2);
  for (uint8_t v : nan.pix()) EXPECT_EQ(v, 0);
  EXPECT_TRUE(src.Warp(Affine{}, 0, 5).empty());
  EXPECT_EQ(src.Warp(Affine{}, 0, 5).h(), 0);

  // A half-pixel shift: the mean of two neighbours, rounded half up.
  const RGB half = src.Warp(Affine{1, 0, 0.5, 0, 1, 0}, 3, 1);
  for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(half.pix()[size_t(ch)], (At(src, 0, 0)[ch] + At(src, 1, 0)[ch] + 1) / 2);
}

TEST(RgbTest, LumaWeightsAndRgbaForm) {
  auto p = *RGB::FromPixels(3, 1, base::Bytes{255, 255, 255, 0, 0, 0, 10, 200, 30});
  EXPECT_EQ(p.Luma(), (base::Bytes{255, 0, uint8_t((77 * 10 + 150 * 200 + 29 * 30) >> 8)}));
  EXPECT_EQ(p.ToImage(), (base::Bytes{255, 255, 255, 255, 0, 0, 0, 255, 10, 200, 30, 255}));
}

TEST(RgbTest, LumaOfEveryPixelIsItsWeightedSum) {
  // Sixteen pixels at a time and the rest one by one: odd sizes and noise.
  for (const int64_t w : {1, 15, 16, 17, 333}) {
    img::RGB p = RGB::Black(w, 7);
    uint32_t v = uint32_t(w);
    for (uint8_t& b : p.mutable_pix()) {
      v = v * 1664525u + 1013904223u;
      b = uint8_t(v >> 24);
    }
    p.mutable_pix()[0] = p.mutable_pix()[1] = p.mutable_pix()[2] = 255;
    const base::Bytes y = p.Luma();
    ASSERT_EQ(y.size(), size_t(w * 7));
    for (size_t i = 0; i < y.size(); ++i) {
      const uint8_t* q = p.pix().data() + 3 * i;
      ASSERT_EQ(y[i], uint8_t((77 * q[0] + 150 * q[1] + 29 * q[2]) >> 8)) << w << " " << i;
    }
  }
}

}  // namespace
}  // namespace tavrel::img
