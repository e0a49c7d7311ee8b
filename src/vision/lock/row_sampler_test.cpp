#include "vision/lock/row_sampler.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrel::lock {
namespace {

Luma Noise(int64_t w, int64_t h) {
  base::Bytes pix(size_t(w * h));
  uint32_t v = 7;
  for (uint8_t& p : pix) {
    v = v * 1664525u + 1013904223u;
    p = uint8_t(v >> 24);
  }
  return *Luma::FromPixels(w, h, std::move(pix));
}

// n taps from x, step apart (negative: leftwards), with fractions that
// vary from tap to tap.
std::vector<Luma::Tap> Taps(const Luma& luma, double x, double step, int n) {
  std::vector<Luma::Tap> out;
  for (int k = 0; k < n; ++k) out.push_back(luma.TapX(x + step * k + 0.37 * (k % 3)));
  return out;
}

TEST(RowSamplerTest, SamplesEveryRowAsLumaAcrossBitForBit) {
  const Luma luma = Noise(150, 5);
  struct Case {
    const char* name;
    double x, step;
    int n;
  };
  const Case cases[] = {
      {"a box's 34 taps over 45 pixels", 20.3, 1.36, 34},
      {"63 taps over exactly 64 pixels", 0, 1, 63},
      {"64 taps over more than 64 pixels", 0, 1.02, 64},
      {"leftwards", 80.6, -1.3, 34},
      {"against the right border", 120.2, 1.5, 34},
      {"beyond the right border", 160, 1, 9},
      {"beyond the left border", -30, 0.5, 12},
      {"one tap", 3.5, 1, 1},
      {"eight taps", 3.5, 2, 8},
      {"no taps", 0, 1, 0},
      {"more taps than picked bytes", 0, 0.9, 160},
  };
  for (const Case& c : cases) {
    const std::vector<Luma::Tap> cols = Taps(luma, c.x, c.step, c.n);
    RowSampler sampler;
    sampler.Set(cols);
    ASSERT_EQ(sampler.size(), cols.size()) << c.name;
    for (int64_t row = 0; row < luma.h(); ++row) {
      std::vector<double> want(cols.size() + 8, -1), got(cols.size() + 8, -1);
      luma.Across(row, cols, want.data());
      sampler.Across(luma, row, got.data());
      for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k], want[k]) << c.name << ", row " << row << ", tap " << k;
        if (k < cols.size()) {
          EXPECT_EQ(got[k], luma.At(cols[k], luma.TapY(double(row)))) << c.name << ", row " << row << ", tap " << k;
        }
      }
    }
  }
}

TEST(RowSamplerTest, AnEmptyPictureGivesZeros) {
  const Luma wide = Noise(150, 5);
  RowSampler sampler;
  sampler.Set(Taps(wide, 10, 1, 20));
  std::vector<double> got(20, -1);
  sampler.Across(Luma(), 0, got.data());
  for (const double v : got) EXPECT_EQ(v, 0);
}

}  // namespace
}  // namespace tavrel::lock
