#include "vision/img/resize.h"

#include <gtest/gtest.h>

#include <array>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "testkit/alloc_count.h"
#include "vision/img/picture_testing.h"
#include "vision/img/resize_box.h"

namespace tavrel::img {
namespace {

using testing::NoiseRgb;

// Resize by its definition, pixel by pixel, with none of the tables, column
// sums or reciprocals of the implementation.
RGB ReferenceResize(const RGB& s, int64_t w, int64_t h) {
  RGB out = RGB::Black(w, h);
  if (out.empty() || s.empty()) return out;
  const double sx = double(s.w()) / double(w), sy = double(s.h()) / double(h);
  const bool box = sx > 2 || sy > 2;
  auto at = [&](int64_t x, int64_t y, int c) { return s.pix()[size_t((y * s.w() + x) * 3 + c)]; };
  uint8_t* d = out.mutable_pix().data();
  for (int64_t j = 0; j < h; ++j) {
    for (int64_t i = 0; i < w; ++i) {
      for (int c = 0; c < 3; ++c, ++d) {
        if (box) {
          const int64_t y0 = int64_t(double(j) * sy),
                        y1 = std::min(s.h(), std::max(int64_t(double(j + 1) * sy), y0 + 1));
          const int64_t x0 = int64_t(double(i) * sx),
                        x1 = std::min(s.w(), std::max(int64_t(double(i + 1) * sx), x0 + 1));
          uint64_t sum = 0;
          for (int64_t y = y0; y < y1; ++y)
            for (int64_t x = x0; x < x1; ++x) sum += at(x, y, c);
          *d = uint8_t(sum / uint64_t((y1 - y0) * (x1 - x0)));
          continue;
        }
        const double fx = std::max(0.0, std::min((double(i) + 0.5) * sx - 0.5, double(s.w() - 1)));
        const double fy = std::max(0.0, std::min((double(j) + 0.5) * sy - 0.5, double(s.h() - 1)));
        const int64_t x0 = int64_t(std::floor(fx)), y0 = int64_t(std::floor(fy));
        const int64_t x1 = std::min(x0 + 1, s.w() - 1), y1 = std::min(y0 + 1, s.h() - 1);
        const double dx = fx - double(x0), dy = fy - double(y0);
        const double v = (at(x0, y0, c) * (1 - dx) + at(x1, y0, c) * dx) * (1 - dy) +
                         (at(x0, y1, c) * (1 - dx) + at(x1, y1, c) * dx) * dy;
        *d = uint8_t(v + 0.5);
      }
    }
  }
  return out;
}

void ExpectSame(const RGB& got, const RGB& want, const std::string& what) {
  ASSERT_EQ(got.w(), want.w()) << what;
  ASSERT_EQ(got.h(), want.h()) << what;
  const auto diff = std::mismatch(got.pix().begin(), got.pix().end(), want.pix().begin());
  ASSERT_TRUE(diff.first == got.pix().end()) << what << ": first differing byte " << (diff.first - got.pix().begin());
}

RGB Flat(int64_t w, int64_t h, uint8_t v) {
  RGB p = RGB::Black(w, h);
  std::fill(p.mutable_pix().begin(), p.mutable_pix().end(), v);
  return p;
}

TEST(ResizeTest, MatchesTheDefinitionOnRandomPicturesAndSizes) {
  std::mt19937 rng(20261218);
  auto side = [&](int64_t hi) { return std::uniform_int_distribution<int64_t>(1, hi)(rng); };
  for (int k = 0; k < 300; ++k) {
    const int64_t sw = side(k % 3 == 0 ? 40 : 400), sh = side(k % 5 == 0 ? 3 : 300);
    const RGB src = NoiseRgb(sw, sh, uint32_t(k + 1));
    // Mostly shrinking (the box path), often by odd factors; sometimes one
    // axis enlarged or a side of 1.
    int64_t w = side(std::max<int64_t>(1, sw / 2)), h = side(std::max<int64_t>(1, sh / 2));
    if (k % 7 == 0) w = sw + side(50);
    if (k % 11 == 0) h = 1;
    if (k % 13 == 0) w = 1;
    const std::string what =
        std::to_string(sw) + "x" + std::to_string(sh) + " -> " + std::to_string(w) + "x" + std::to_string(h);
    ExpectSame(src.Resize(w, h), ReferenceResize(src, w, h), what);
  }
}

TEST(ResizeTest, ThirdsOnEachSideMatchTheDefinition) {
  // Columns of exactly three pixels each (the picture a third as wide),
  // with rows of three, of more, and enlarged; a third on both sides with
  // sixteen pixels and a rest, a rest only, and sixteen thrice and a rest.
  for (const auto& [sw, sh, w, h] : {std::array<int64_t, 4>{1920, 1080, 640, 360},
                                     {48, 31, 16, 7},
                                     {3, 4, 1, 5},
                                     {96, 9, 32, 1},
                                     {57, 6, 19, 2},
                                     {9, 3, 3, 1},
                                     {150, 99, 50, 33}}) {
    const RGB src = NoiseRgb(sw, sh, uint32_t(sw + sh));
    ExpectSame(src.Resize(w, h), ReferenceResize(src, w, h), std::to_string(sw) + "x" + std::to_string(sh));
  }
}

TEST(ResizeTest, MatchesTheDefinitionAtTheLimitsOfItsSums) {
  struct Case {
    int64_t sw, sh, w, h;
    const char* why;
  };
  const Case cases[] = {
      {1920, 1080, 640, 360, "the detector's scale"},
      {1920, 1080, 416, 234, "a scale of 4.6: boxes of two widths"},
      {700, 600, 3, 2, "boxes of 300 rows: past 16-bit column sums"},
      {32640, 257, 1, 1, "a box of 257 x 32640 pixels, just inside the reciprocal's range"},
      {32641, 257, 1, 1, "one column more: past it"},
      {65536, 257, 16, 1, "rows whose whole sum passes 32 bits"},
      {65537, 5, 100, 1, "wider than the summed path takes"},
      {1, 2000, 1, 3, "one column"},
  };
  for (const Case& c : cases) {
    for (uint8_t v : {uint8_t(255), uint8_t(0)}) {  // the largest and smallest sums
      const RGB flat = Flat(c.sw, c.sh, v);
      const RGB out = flat.Resize(c.w, c.h);
      ASSERT_EQ(out.w(), c.w) << c.why;
      ASSERT_TRUE(std::all_of(out.pix().begin(), out.pix().end(), [&](uint8_t b) { return b == v; })) << c.why;
    }
    const RGB noise = NoiseRgb(c.sw, c.sh, 7);
    ExpectSame(noise.Resize(c.w, c.h), ReferenceResize(noise, c.w, c.h), c.why);
  }
}

TEST(ResizeTest, BoxDivisorQuotientsAreExact) {
  for (uint64_t n = 1; n <= 256; ++n) {
    const BoxDivisor div(n);
    for (uint32_t s = 0; s <= 255 * n; ++s) ASSERT_EQ(div(s), s / n) << s << " / " << n;
  }
  // Larger counts: the sums either side of every multiple, where an inexact
  // reciprocal shows first.
  std::vector<uint64_t> counts{65537, 1000003, 8388607, uint64_t(BoxDivisor::kMax)};
  for (uint64_t n = 257; n < 100000; n += 97) counts.push_back(n);
  for (uint64_t n : counts) {
    const BoxDivisor div(n);
    for (uint64_t q = 0; q <= 255; ++q) {
      for (uint64_t s : {q * n, q * n + n - 1, q * n + n / 2}) {
        if (s > 255 * n) continue;
        ASSERT_EQ(div(uint32_t(s)), s / n) << s << " / " << n;
      }
    }
  }
}

TEST(ResizeTest, IntoReusesTheBufferAndGivesResizesBytes) {
  const RGB src = NoiseRgb(150, 100, 3);
  RGB dst = NoiseRgb(100, 100, 9);  // room for 30,000 bytes, holding others
  const uint8_t* buffer = dst.pix().data();
  struct Case {
    int64_t w, h;
  };
  for (const Case c : {Case{99, 66}, Case{75, 50}, Case{40, 30}, Case{33, 100}, Case{1, 1}, Case{100, 100}}) {
    ResizeInto(src, c.w, c.h, dst);
    EXPECT_EQ(dst.pix().data(), buffer) << c.w << "x" << c.h;
    ExpectSame(dst, src.Resize(c.w, c.h), std::to_string(c.w) + "x" + std::to_string(c.h));
  }
  ResizeInto(src, 600, 400, dst);  // larger than the buffer: grown
  ExpectSame(dst, src.Resize(600, 400), "600x400");
}

TEST(ResizeTest, IntoAllocatesNothingOnceGrown) {
  // Each path once to grow its buffers, then again, smaller, and again.
  struct Case {
    int64_t sw, sh, w, h;
    const char* path;
  };
  const Case cases[] = {{150, 100, 99, 66, "bilinear"}, {150, 100, 40, 30, "boxes"},
                        {150, 99, 50, 33, "thirds"},    {120, 90, 40, 30, "thirds, smaller"},
                        {150, 100, 600, 5, "enlarged"}, {100, 100, 33, 10, "boxes, smaller"}};
  RGB dst;
  for (const Case& c : cases) ResizeInto(NoiseRgb(c.sw, c.sh, 1), c.w, c.h, dst);
  ResizeInto(NoiseRgb(150, 100, 1), 600, 100, dst);  // the largest picture
  for (const Case& c : cases) {
    const RGB src = NoiseRgb(c.sw, c.sh, 2);
    testkit::thread_allocs = 0;
    testkit::alloc_counting = true;
    ResizeInto(src, c.w, c.h, dst);
    testkit::alloc_counting = false;
    EXPECT_EQ(testkit::thread_allocs, 0u) << c.path;
    ExpectSame(dst, ReferenceResize(src, c.w, c.h), c.path);
  }
}

TEST(ResizeTest, IntoFollowsResizeAtTheEdges) {
  RGB dst = NoiseRgb(10, 10, 5);
  ResizeInto(RGB::Black(0, 5), 4, 3, dst);  // nothing to sample: black, not the old bytes
  ASSERT_EQ(dst.w(), 4);
  ASSERT_EQ(dst.h(), 3);
  EXPECT_TRUE(std::all_of(dst.pix().begin(), dst.pix().end(), [](uint8_t b) { return b == 0; }));

  ResizeInto(NoiseRgb(8, 8), -4, 3, dst);
  EXPECT_EQ(dst.w(), 0);
  EXPECT_EQ(dst.h(), 0);
  EXPECT_TRUE(dst.empty());

  ResizeInto(NoiseRgb(8, 8), 0, 10, dst);
  EXPECT_EQ(dst.w(), 0);
  EXPECT_EQ(dst.h(), 10);

  RGB self = NoiseRgb(90, 60, 4);
  const RGB want = self.Resize(20, 30);
  ResizeInto(self, 20, 30, self);  // its own source
  ExpectSame(self, want, "into itself");
}

}  // namespace
}  // namespace tavrel::img
