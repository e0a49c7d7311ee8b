#include "vision/track/hungarian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

namespace tavrel::vision::track {
namespace {

double Read(double c) { return std::isnan(c) ? 1e9 : std::clamp(c, -1e9, 1e9); }

// The least total over every way of pairing min(n, m) rows and columns.
double BruteForce(const std::vector<double>& cost, int n, int m) {
  const int small = std::min(n, m), big = std::max(n, m);
  std::vector<int> perm(big);
  std::iota(perm.begin(), perm.end(), 0);
  double best = std::numeric_limits<double>::infinity();
  do {
    double total = 0;
    for (int k = 0; k < small; ++k) total += n <= m ? Read(cost[k * m + perm[k]]) : Read(cost[perm[k] * m + k]);
    best = std::min(best, total);
  } while (std::next_permutation(perm.begin(), perm.end()));
  return best;
}

double TotalOf(const std::vector<int>& a, const std::vector<double>& cost, int m) {
  double total = 0;
  for (size_t r = 0; r < a.size(); ++r) {
    if (a[r] >= 0) total += Read(cost[r * m + a[r]]);
  }
  return total;
}

TEST(Hungarian, EqualsBruteForceOnSeededMatrices) {
  std::mt19937 rng(56);
  std::uniform_int_distribution<int> value(0, 40), kind(0, 9);
  // Up to 7 x 9, in both orientations.
  for (int n = 1; n <= 9; ++n) {
    for (int m = 1; m <= 9; ++m) {
      if (std::min(n, m) > 7) continue;
      for (int round = 0; round < 4; ++round) {
        std::vector<double> cost(n * m);
        for (double& c : cost) {
          const int k = kind(rng);
          c = k == 0 ? std::nan("") : k == 1 ? kForbidden : k == 2 ? -value(rng) : value(rng) / 4.0;
        }
        SCOPED_TRACE(testing::Message() << n << "x" << m << " round " << round);
        const auto a = Hungarian(cost, n, m);
        ASSERT_EQ(a.size(), size_t(n));
        // One-to-one, and as many pairs as the smaller side.
        std::vector<int> cols;
        for (int c : a) {
          if (c >= 0) cols.push_back(c);
        }
        std::sort(cols.begin(), cols.end());
        EXPECT_EQ(std::adjacent_find(cols.begin(), cols.end()), cols.end());
        EXPECT_EQ(cols.size(), size_t(std::min(n, m)));
        EXPECT_EQ(TotalOf(a, cost, m), BruteForce(cost, n, m));
      }
    }
  }
}

TEST(Hungarian, ClampsHugeCostsAndKeepsRowsOfTheGivenMatrix) {
  // Transposed solve (3 rows, 2 columns): the answer is still per row.
  const std::vector<double> cost = {5, 1e300, -1e300, 7, 3, 4};
  const auto a = Hungarian(cost, 3, 2);
  EXPECT_EQ(a, (std::vector<int>{-1, 0, 1}));
}

TEST(Hungarian, DegenerateInputsAssignNothing) {
  const std::vector<double> four = {1, 2, 3, 4};
  EXPECT_TRUE(Hungarian(four, -1, 2).empty());
  EXPECT_EQ(Hungarian(four, 2, 0), (std::vector<int>{-1, -1}));
  EXPECT_EQ(Hungarian(four, 0, 2), std::vector<int>{});
  EXPECT_EQ(Hungarian(four, 2, 3), (std::vector<int>{-1, -1}));  // needs 6 values
  EXPECT_EQ(Hungarian(four, 2, 2), (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace tavrel::vision::track
