#include "worker/events/crop_quality.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/process.h"
#include "vision/img/jpeg_encode.h"
#include "vision/img/still.h"

namespace tavrel::worker {
namespace {

// A grey picture of w x h with the value fn(x, y), made a JPEG by
// libturbojpeg. Patterns of flat 8 x 8 blocks decode to exactly their
// values at quality 100.
base::Bytes GreyJpeg(int64_t w, int64_t h, const std::function<uint8_t(int64_t, int64_t)>& fn) {
  base::Bytes pix(size_t(3 * w * h));
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      const uint8_t v = fn(x, y);
      for (int c = 0; c < 3; ++c) pix[size_t(3 * (y * w + x) + c)] = v;
    }
  }
  auto picture = img::RGB::FromPixels(w, h, std::move(pix));
  auto jpeg = img::EncodeJpeg(*picture, 100);
  EXPECT_TRUE(jpeg.has_value());
  return jpeg.value_or(base::Bytes{});
}

base::Bytes Flat(int64_t w, int64_t h, uint8_t v) {
  return GreyJpeg(w, h, [v](int64_t, int64_t) { return v; });
}

// The same picture with the size its start-of-frame announces replaced.
base::Bytes Announcing(base::Bytes jpeg, uint16_t w, uint16_t h) {
  for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      // FF C0, length (2), precision (1), height (2), width (2).
      jpeg[i + 5] = uint8_t(h >> 8), jpeg[i + 6] = uint8_t(h);
      jpeg[i + 7] = uint8_t(w >> 8), jpeg[i + 8] = uint8_t(w);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no start of frame";
  return jpeg;
}

base::Bytes CutShort(base::Bytes jpeg, size_t n) {
  jpeg.resize(std::min(n, jpeg.size()));
  return jpeg;
}

// Blocks of 8 x 8 pixels, the values cycling through three levels.
uint8_t Levels(int64_t x, int64_t y) { return uint8_t(60 + 40 * ((x / 8 + y / 8) % 3)); }
// A checkerboard of 8 x 8 blocks, blown out and mid grey.
uint8_t BlownOut(int64_t x, int64_t y) { return ((x / 8 + y / 8) % 2) ? 255 : 100; }

TEST(CropQualityTest, GradesMadeCrops) {
  const struct {
    const char* name;
    base::Bytes bytes;
    std::string reason;
    double quality;
  } cases[] = {
      {"not a picture", base::Bytes{'n', 'o', 't', ' ', 'j', 'p', 'e', 'g'}, "unreadable", 0},
      {"a JPEG cut short", CutShort(Flat(64, 64, 128), 200), "unreadable", 0},
      {"3 x 3", Flat(3, 3, 128), "too_small", 0},
      {"3 wide", Flat(3, 64, 128), "too_small", 0},
      {"3 high", Flat(64, 3, 128), "too_small", 0},
      // 4 x 4 is the smallest graded crop: a flat one is merely blurry.
      {"4 x 4", Flat(4, 4, 128), "too_blurry", 0},
      {"announced 20000 x 20000", Announcing(Flat(16, 16, 128), 20000, 20000), "unreadable", 0},
      // Refused from the header, though its pixels would fit the limit.
      {"4097 wide", Flat(4097, 8, 128), "unreadable", 0},
      {"4096 wide", Flat(4096, 8, 128), "too_blurry", 0},
      {"black", Flat(64, 64, 0), "too_dark", 0},
      {"flat mid grey", Flat(64, 64, 128), "too_blurry", 0},
  };
  for (const auto& c : cases) {
    const CropGrade g = CropQuality(c.bytes);
    EXPECT_EQ(g.reason, c.reason) << c.name;
    EXPECT_EQ(g.quality, c.quality) << c.name;
  }
}

TEST(CropQualityTest, ASharpCropMoreThanAQuarterBlownOutIsOverexposed) {
  const CropGrade g = CropQuality(GreyJpeg(112, 112, BlownOut));
  EXPECT_EQ(g.reason, "overexposed");
  EXPECT_EQ(g.quality, 0);  // 1 - 2 x the bright share is below 0
}

// The grade of a sharp crop against the formula worked out by python3 on
// the pattern itself (not on anything decoded here).
TEST(CropQualityTest, MatchesTheFormulaOnAPattern) {
  const base::Bytes jpeg = GreyJpeg(112, 112, Levels);
  auto decoded = img::FromImage(jpeg, 112 * 112);
  ASSERT_TRUE(decoded.has_value());
  for (int64_t i = 0; i < 112 * 112; ++i) {
    ASSERT_EQ(decoded->pix()[size_t(3 * i)], Levels(i % 112, i / 112)) << "the pattern did not decode exactly";
  }
  const char* script = R"(
import math
W = H = 112
def L(x, y):
    v = 60 + 40 * ((x // 8 + y // 8) % 3)
    return (0.299 * v * 257 + 0.587 * v * 257 + 0.114 * v * 257) / 257
x0, x1, y0, y1 = W * 20 // 112, W * 92 // 112, H * 20 // 112, H * 100 // 112
n = sd = sd2 = sl = bright = 0
for y in range(max(y0, 1), min(H - 1, y1)):
    for x in range(max(x0, 1), min(W - 1, x1)):
        d = 4 * L(x, y) - L(x - 1, y) - L(x + 1, y) - L(x, y - 1) - L(x, y + 1)
        n += 1; sd += d; sd2 += d * d; sl += L(x, y); bright += L(x, y) >= 250
mean, var, b = sl / n, sd2 / n - (sd / n) ** 2, bright / n
c = lambda v: min(max(v, 0.0), 1.0)
q = math.sqrt(c(var / 250) * c(mean / 90) * c(1 - 2 * b))
print("%.2f %d" % (math.floor(q * 100 + 0.5) / 100, var < 45 or mean < 45 or b > 0.25))
)";
  const base::ProcessResult oracle = base::RunProcess({"/usr/bin/python3", "-c", script}, {});
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  const std::string out(oracle.out.begin(), oracle.out.end());
  const CropGrade g = CropQuality(jpeg);
  EXPECT_EQ(out, [&] {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f %d\n", g.quality, g.reason.empty() ? 0 : 1);
    return std::string(buf);
  }());
  EXPECT_EQ(g.reason, "");
  EXPECT_GT(g.quality, 0.5);
}

}  // namespace
}  // namespace tavrel::worker
