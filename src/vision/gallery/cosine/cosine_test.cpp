#include "vision/gallery/cosine/cosine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "vision/gallery/cosine/numpy_testing.h"

namespace tavrel::gallery {
namespace {

TEST(CosineTest, EdgeCases) {
  std::vector<float> v{0.3f, -1.5f, 2.0f};
  std::vector<float> zero(3, 0.f);
  std::vector<float> four{0.3f, -1.5f, 2.0f, 1.0f};
  EXPECT_FLOAT_EQ(Cosine(v, v), 1.f);
  EXPECT_EQ(Cosine(v, zero), 0.f);
  EXPECT_EQ(Cosine(zero, v), 0.f);
  EXPECT_EQ(Cosine(v, four), 0.f);
  EXPECT_EQ(Cosine(four, v), 0.f);
  EXPECT_EQ(Cosine({}, {}), 0.f);
  std::vector<float> neg{-0.3f, 1.5f, -2.0f};
  EXPECT_FLOAT_EQ(Cosine(v, neg), -1.f);
  std::vector<float> nan{std::numeric_limits<float>::quiet_NaN(), 1, 1};
  EXPECT_TRUE(std::isnan(Cosine(v, nan)));
}

TEST(CosineTest, PartsGiveTheSameBits) {
  std::mt19937 rng(3);
  std::normal_distribution<float> d;
  for (size_t n : {1u, 7u, 8u, 9u, 128u, 511u, 512u}) {
    std::vector<float> a(n), b(n);
    for (auto& x : a) x = d(rng);
    for (auto& x : b) x = d(rng);
    EXPECT_EQ(Cosine(a, b), CosineOf(Dot(a, b), SquaredNorm(a), SquaredNorm(b))) << n;
  }
}

// The sums' order is fixed (element i into lane i mod 16, lanes added
// pairwise), so any CPU gives these bits; a plain loop in that order must agree.
TEST(CosineTest, DotAddsInItsFixedLaneOrder) {
  std::mt19937 rng(7);
  std::normal_distribution<float> d;
  for (size_t n : {5u, 16u, 77u, 512u}) {
    std::vector<float> a(n), b(n);
    for (auto& x : a) x = d(rng);
    for (auto& x : b) x = d(rng) * 1e3f;
    double l[16] = {};
    for (size_t i = 0; i < n; ++i) l[i % 16] += double(a[i]) * double(b[i]);
    double want = (((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]))) +
                  (((l[8] + l[9]) + (l[10] + l[11])) + ((l[12] + l[13]) + (l[14] + l[15])));
    EXPECT_EQ(Dot(a, b), want) << n;
  }
}

// Independent oracle: numpy's float64 dot and norms of the same vectors.
TEST(CosineTest, MatchesNumpy) {
  std::mt19937 rng(11);
  std::normal_distribution<float> d;
  Matrix a, b;
  for (size_t i = 0; i < 64; ++i) {
    size_t n = i % 2 ? 512 : 128;
    std::vector<float> x(n), y(n);
    for (auto& v : x) v = d(rng);
    for (size_t k = 0; k < n; ++k) y[k] = i % 3 ? d(rng) : x[k] + 0.1f * d(rng);
    (n == 512 ? a : b).push_back(x);
    (n == 512 ? a : b).push_back(y);
  }
  for (const Matrix& m : {a, b}) {
    auto want = Numpy(
        "x = m[0][0::2].astype(np.float64); y = m[0][1::2].astype(np.float64)\n"
        "out = (x * y).sum(1) / np.sqrt((x * x).sum(1) * (y * y).sum(1))",
        {m});
    ASSERT_EQ(want.size(), m.size() / 2);
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_NEAR(Cosine(m[2 * i], m[2 * i + 1]), want[i], 1e-6) << i;
    }
  }
}

}  // namespace
}  // namespace tavrel::gallery
