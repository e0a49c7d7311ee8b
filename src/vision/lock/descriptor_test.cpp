#include "vision/lock/descriptor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "vision/lock/saturation.h"

namespace tavrel::lock {
namespace {

Luma Flat(int64_t w, int64_t h, uint8_t v) { return *Luma::FromPixels(w, h, base::Bytes(size_t(w * h), v)); }

// A picture of value f(x, y).
template <typename F>
Luma Drawn(int64_t w, int64_t h, F f) {
  base::Bytes pix(size_t(w * h));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) pix[size_t(y * w + x)] = uint8_t(f(x, y));
  return *Luma::FromPixels(w, h, std::move(pix));
}

TEST(LumaTest, SamplesBilinearlyAndClampsToThePicture) {
  const Luma l = *Luma::FromPixels(2, 2, base::Bytes{0, 100, 200, 40});
  EXPECT_DOUBLE_EQ(l.At(0, 0), 0);
  EXPECT_DOUBLE_EQ(l.At(0.5, 0), 50);
  EXPECT_DOUBLE_EQ(l.At(0.5, 0.5), (0 + 100 + 200 + 40) / 4.0);
  EXPECT_DOUBLE_EQ(l.At(-7, 9), 200);  // clamped to (0, 1)
  EXPECT_DOUBLE_EQ(l.At(std::nan(""), 1e300), 200);
  EXPECT_DOUBLE_EQ(Luma().At(3, 3), 0);
  EXPECT_FALSE(Luma::FromPixels(2, 2, base::Bytes(3)));
  auto rgb = *img::RGB::FromPixels(1, 1, base::Bytes{255, 255, 255});
  EXPECT_EQ(LumaOf(rgb).pix()[0], 255);
}

// Value k of block b.
float At(const std::vector<float>& d, int block, int k) { return d[size_t(block * 10 + k)]; }

TEST(DescriptorTest, FlatBoxesHoldOnlyTheFlatnessValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::string name;
    Luma luma;
    float x0, y0, x1, y1;
  };
  const Case cases[] = {
      {"grey box", Flat(64, 48, 128), 0.1f, 0.1f, 0.6f, 0.9f},
      {"black box", Flat(64, 48, 0), 0, 0, 1, 1},
      {"empty box", Drawn(64, 48, [](int64_t x, int64_t) { return x * 4; }), 0.3f, 0.3f, 0.3f, 0.3f},
      {"outside", Drawn(64, 48, [](int64_t x, int64_t) { return x * 4; }), 2, 2, 3, 3},
      {"NaN box", Drawn(64, 48, [](int64_t x, int64_t) { return x * 4; }), nan, 0, nan, 1},
      {"1x1 picture", Flat(1, 1, 77), 0, 0, 1, 1},
      {"empty picture", Luma(), 0, 0, 1, 1},
  };
  for (const auto& c : cases) {
    const std::vector<float> d = Descriptor(c.luma, c.x0, c.y0, c.x1, c.y1);
    ASSERT_EQ(d.size(), kDescriptorSize) << c.name;
    for (int b = 0; b < 64; ++b) {
      for (int k = 0; k < 9; ++k) ASSERT_EQ(At(d, b, k), 0) << c.name;
      ASSERT_EQ(At(d, b, 9), 1) << c.name;
    }
    EXPECT_FLOAT_EQ(Similarity(d, Descriptor(Flat(8, 8, 3), 0, 0, 1, 1)), 1) << c.name;
  }
  // A box of one pixel samples inside it: whatever it holds, 640 values.
  const Luma ramp = Drawn(64, 48, [](int64_t x, int64_t y) { return x * 4 + y; });
  const std::vector<float> one = Descriptor(ramp, 0.5f, 0.5f, 0.5f + 1 / 64.0f, 0.5f + 1 / 48.0f);
  ASSERT_EQ(one.size(), kDescriptorSize);
  for (float v : one) ASSERT_TRUE(std::isfinite(v) && v >= 0 && v <= 1);
}

TEST(DescriptorTest, GradientsFallInTheirOrientationBins) {
  struct Case {
    std::string name;
    Luma luma;
    int bin;
  };
  const Case cases[] = {
      {"across", Drawn(256, 256, [](int64_t x, int64_t) { return x; }), 0},                // angle 0
      {"down", Drawn(256, 256, [](int64_t, int64_t y) { return y; }), 4},                  // pi/2: 4.5 -> 4
      {"diagonal", Drawn(256, 256, [](int64_t x, int64_t y) { return (x + y) / 2; }), 2},  // pi/4: 2.25
      // atan2 gives exactly pi, which is not negative: bin 9, kept at 8.
      {"falling", Drawn(256, 256, [](int64_t x, int64_t) { return 255 - x; }), 8},
  };
  for (const auto& c : cases) {
    const std::vector<float> d = Descriptor(c.luma, 0.25f, 0.25f, 0.75f, 0.75f);
    // Each cell steps 4 grey levels over two cells: mean 8 < 12, so the
    // flatness value is set too, and the block is normalised with it.
    for (int b = 0; b < 64; ++b) {
      for (int k = 0; k < 9; ++k) {
        if (k == c.bin) {
          ASSERT_GT(At(d, b, k), 0.5f) << c.name << " block " << b;
        } else {
          ASSERT_EQ(At(d, b, k), 0) << c.name << " block " << b << " bin " << k;
        }
      }
      double len = 0;
      for (int k = 0; k < 10; ++k) len += double(At(d, b, k)) * At(d, b, k);
      ASSERT_NEAR(len, 1, 1e-6);
    }
  }
}

TEST(DescriptorTest, EveryOrientationBinIsReached) {
  // Ramps at the centre of each bin, rising and falling (half a turn on is
  // the same orientation), against int(atan2 / pi * 9).
  for (int bin = 0; bin < 9; ++bin) {
    for (double turn : {0.0, M_PI}) {
      const double a = (bin + 0.5) * M_PI / 9 + turn;
      const Luma ramp = Drawn(2048, 2048, [&](int64_t x, int64_t y) {
        const double v = 128 + 0.2 * ((double(x) - 1024) * std::cos(a) + (double(y) - 1024) * std::sin(a));
        return std::clamp(std::lround(v), 0L, 255L);
      });
      const std::vector<float> d = Descriptor(ramp, 0.4f, 0.4f, 0.6f, 0.6f);
      double in_bin = 0, elsewhere = 0;
      for (int b = 0; b < 64; ++b) {
        for (int k = 0; k < 9; ++k) (k == bin ? in_bin : elsewhere) += At(d, b, k);
      }
      EXPECT_GT(in_bin, 10 * elsewhere) << "bin " << bin << " turn " << turn;
    }
  }
}

TEST(DescriptorTest, SimilarityIsTheMeanBlockCosine) {
  const Luma a = Drawn(128, 96, [](int64_t x, int64_t y) { return (x * 7 + y * 13) % 256; });
  const std::vector<float> d = Descriptor(a, 0.1f, 0.2f, 0.7f, 0.8f);
  EXPECT_NEAR(Similarity(d, d), 1, 1e-5);
  EXPECT_LT(Similarity(d, Descriptor(Flat(128, 96, 9), 0, 0, 1, 1)), 0.9f);
  EXPECT_EQ(Similarity(d, std::vector<float>(639, 1)), 0);
  EXPECT_EQ(Similarity({}, {}), 0);
}

// A picture of noise: every box's descriptor has something in every bin.
Luma Noise(int64_t w, int64_t h, uint32_t seed) {
  uint32_t v = seed;
  return Drawn(w, h, [&](int64_t, int64_t) {
    v = v * 1664525u + 1013904223u;
    return v >> 24;
  });
}

TEST(DescriptorTest, ColumnMatchesAreSimilaritiesOfDescriptorsBitForBit) {
  const Luma luma = Noise(160, 90, 5);
  const std::vector<float> a = Descriptor(luma, 0.2f, 0.3f, 0.5f, 0.6f);
  const std::vector<float> b = Descriptor(luma, 0.25f, 0.3f, 0.55f, 0.65f);
  const std::vector<float> wrong(639, 1);
  const std::vector<std::span<const float>> refs{a, wrong, b};
  struct Columns {
    float x0, x1;
  };
  // Inside, at the border, beyond it, inverted and a sliver of one pixel.
  const Columns columns[] = {{0.2f, 0.5f}, {0, 1}, {0.9f, 1.3f}, {0.6f, 0.4f}, {0.5f, 0.5f + 1 / 160.0f}};
  const float rows[][2] = {{0.3f, 0.6f}, {0, 1}, {-0.2f, 0.1f}, {0.7f, 0.65f}, {0.31f, 0.62f}};
  ColumnDescriber describer;
  describer.Against(refs);
  for (const Columns& c : columns) {
    describer.Columns(luma, c.x0, c.x1);
    for (const auto& r : rows) {
      const std::vector<float> d = Descriptor(luma, c.x0, r[0], c.x1, r[1]);
      const float want = std::max({0.0f, Similarity(d, a), Similarity(d, wrong), Similarity(d, b)});
      EXPECT_EQ(describer.BestMatch(r[0], r[1], 0), want) << c.x0 << " " << r[0];
      // Given up below a floor above it, exact up to one at it.
      EXPECT_EQ(describer.BestMatch(r[0], r[1], want + 0.5f), 0) << c.x0 << " " << r[0];
      EXPECT_EQ(describer.BestMatch(r[0], r[1], want), want) << c.x0 << " " << r[0];
    }
  }
  // Nothing to match, and an empty picture.
  describer.Against({});
  describer.Columns(luma, 0.2f, 0.5f);
  EXPECT_EQ(describer.BestMatch(0.3f, 0.6f, 0), 0);
  const Luma none;
  describer.Against(refs);
  describer.Columns(none, 0, 1);
  EXPECT_EQ(describer.BestMatch(0, 1, 0),
            std::max({0.0f, Similarity(Descriptor(none, 0, 0, 1, 1), a), Similarity(Descriptor(none, 0, 0, 1, 1), b)}));
}

TEST(DescriptorTest, SimilaritiesSideBySideAreEachOneBitForBit) {
  // Lists of one, eight and more than eight at a time (the sums run eight
  // side by side), with lists of another length and empty ones among them.
  const Luma luma = Noise(160, 90, 11);
  std::vector<std::vector<float>> descs;
  for (int k = 0; k < 19; ++k) {
    const float x = 0.02f * float(k);
    descs.push_back(k % 7 == 3 ? std::vector<float>(k % 2 ? 639 : 0, 1) : Descriptor(luma, x, 0.1f, x + 0.3f, 0.5f));
  }
  const std::vector<float> a = Descriptor(luma, 0.1f, 0.12f, 0.41f, 0.5f);
  for (const size_t n : {0, 1, 5, 8, 9, 16, 19}) {
    const std::vector<std::span<const float>> bs(descs.begin(), descs.begin() + std::ptrdiff_t(n));
    std::vector<float> got(n + 1, -1);
    Similarities(a, bs, got.data());
    for (size_t k = 0; k < n; ++k) EXPECT_EQ(got[k], Similarity(a, bs[k])) << n << " " << k;
    EXPECT_EQ(got[n], -1) << n;
    std::vector<float> none(n, -1);
    Similarities({}, bs, none.data());
    for (const float v : none) EXPECT_EQ(v, 0) << n;
  }
}

TEST(SaturationTest, VisitsEveryEighthPixel) {
  auto picture = [](int64_t w, int64_t h, std::array<uint8_t, 3> c) {
    img::RGB p = img::RGB::Black(w, h);
    auto pix = p.mutable_pix();
    for (size_t i = 0; i < pix.size(); i += 3) std::copy(c.begin(), c.end(), pix.begin() + ptrdiff_t(i));
    return p;
  };
  EXPECT_EQ(Saturation(picture(64, 64, {0, 0, 0})), 0);
  EXPECT_EQ(Saturation(picture(64, 64, {8, 0, 0})), 0);  // max <= 8: grey
  EXPECT_EQ(Saturation(picture(64, 64, {200, 0, 0})), 1);
  EXPECT_DOUBLE_EQ(Saturation(picture(64, 64, {200, 100, 100})), 0.5);
  EXPECT_EQ(Saturation(img::RGB()), 0);
  // 4 x 4 visits only (0, 0); 9 x 9 visits (0, 0), (8, 0), (0, 8), (8, 8).
  img::RGB small = picture(4, 4, {0, 0, 0});
  small.mutable_pix()[0] = 100;
  EXPECT_EQ(Saturation(small), 1);
  img::RGB nine = picture(9, 9, {50, 50, 50});
  nine.mutable_pix()[8 * 3] = 0;  // (8, 0): max 50, min 0
  EXPECT_DOUBLE_EQ(Saturation(nine), 0.25);
}

}  // namespace
}  // namespace tavrel::lock
