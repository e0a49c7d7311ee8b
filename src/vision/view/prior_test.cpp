#include "vision/view/prior.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrel::view {
namespace {

constexpr int64_t kNow = 1'800'000'000'000;
constexpr int64_t kDay = 86'400'000;

Estimate Upright(float deg, float conf = 1, float sd = 4) {
  return {
      .valid = true, .deg = deg, .sd = sd, .conf = conf, .legs = true, .upright = true, .why = {}, .shoulder_torso = 0};
}

// A prior whose cell holds weight w in one bin, last decayed now.
Prior WithCell(size_t cell, size_t bin, float w) {
  Prior p;
  p.cells[cell].h[bin] = w;
  p.cells[cell].n = w;
  p.cells[cell].at_ms = kNow;
  return p;
}

TEST(PriorTest, CellOfClampsEveryPosition) {
  EXPECT_EQ(CellOf(0, 0), 0u);
  EXPECT_EQ(CellOf(0.99, 0.99), 11u);
  EXPECT_EQ(CellOf(1, 1), 11u);
  EXPECT_EQ(CellOf(0.5, 0.3), 4u);  // column 1, row 1
  EXPECT_EQ(CellOf(-5, 1e300), 9u);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(CellOf(nan, nan), 0u);
  EXPECT_EQ(CellOf(std::numeric_limits<double>::infinity(), 0), 2u);
}

TEST(PriorTest, BucketsAndCentres) {
  EXPECT_EQ(Bucket(29.9), "level");
  EXPECT_EQ(Bucket(30), "high");
  EXPECT_EQ(Bucket(54.9), "high");
  EXPECT_EQ(Bucket(55), "steep");
  EXPECT_EQ(Centre("level"), 15);
  EXPECT_EQ(Centre("high"), 42);
  EXPECT_EQ(Centre("steep"), 65);
  EXPECT_EQ(Centre("left"), 0);
}

TEST(PriorTest, AddLearnsOnlyUprightReadingsAndCapsAtSixty) {
  Prior p;
  Estimate bent = Upright(40);
  bent.upright = false;
  bent.why = "bent_knees";
  p.Add(0.5, 0.5, bent, kNow);
  Estimate legless = Upright(40);
  legless.legs = false;
  p.Add(0.5, 0.5, legless, kNow);
  p.Add(0.5, 0.5, Upright(40, 0), kNow);
  EXPECT_EQ(p, Prior{});

  for (int i = 0; i < 100; ++i) p.Add(0.5, 0.5, Upright(42), kNow);
  const Cell& c = p.cells[CellOf(0.5, 0.5)];
  EXPECT_EQ(c.n, 60);
  EXPECT_FLOAT_EQ(c.h[8], 60);
  EXPECT_EQ(c.at_ms, kNow);
  // Readings past 90 degrees fall into the last bin, NaN-free.
  p.Add(0.1, 0.1, Upright(200), kNow);
  EXPECT_EQ(p.cells[0].h[17], 1);
}

TEST(PriorTest, WeightHalvesEveryFourteenDays) {
  Prior p = WithCell(0, 8, 8);
  EXPECT_FLOAT_EQ(p.Weight(kNow + 14 * kDay), 4);
  EXPECT_FLOAT_EQ(p.Weight(kNow + 28 * kDay), 2);
  EXPECT_FLOAT_EQ(p.Weight(kNow - kDay), 8);  // a clock that went back decays nothing
  EXPECT_EQ(p.cells[0].n, 8);                 // readers decay copies
  // Add decays the touched cell before it grows.
  p.Add(0.1, 0.1, Upright(42), kNow + 14 * kDay);
  EXPECT_FLOAT_EQ(p.cells[0].n, 5);
  EXPECT_EQ(p.cells[0].at_ms, kNow + 14 * kDay);
}

TEST(PriorTest, MedianWithinOneBin) {
  const Prior p = WithCell(0, 8, 4);
  const Stats s = p.StatsOf({0}, kNow);
  EXPECT_EQ(s.weight, 4);
  EXPECT_DOUBLE_EQ(s.median, 42.5);
  EXPECT_DOUBLE_EQ(s.spread, 0);
  EXPECT_EQ(p.StatsOf({1}, kNow).weight, 0);
}

TEST(PriorTest, SceneFallsBackFromCellToRowToPicture) {
  // Cell 0 has 2.9 (bin 2); its row has 5 (bin 8 in cell 1): the row's median,
  // base spread 10.
  Prior p = WithCell(0, 2, 2.9f);
  p.cells[1] = WithCell(1, 8, 2.1f).cells[1];
  const Scene row = p.Scene(kNow, 0.1, 0.1);
  ASSERT_TRUE(row.found);
  const Stats s = p.StatsOf({0, 1, 2}, kNow);
  EXPECT_FLOAT_EQ(row.deg, float(s.median));
  EXPECT_FLOAT_EQ(row.sd, float(std::sqrt(100 + s.spread * s.spread / 5)));

  const Scene own = WithCell(0, 2, 3).Scene(kNow, 0.1, 0.1);
  EXPECT_TRUE(own.found);
  EXPECT_FLOAT_EQ(own.sd, 6);
  const Scene all = WithCell(11, 2, 3).Scene(kNow, 0.1, 0.1);
  EXPECT_TRUE(all.found);
  EXPECT_FLOAT_EQ(all.sd, 15);
  EXPECT_FALSE(WithCell(11, 2, 2.9f).Scene(kNow, 0.1, 0.1).found);
}

TEST(PriorTest, RefineWithAndWithoutScene) {
  const Prior none;
  Estimate invalid;
  invalid.why = "no_torso";
  EXPECT_FALSE(none.Refine(0.5, 0.5, invalid, kNow).found);
  const Refined own = none.Refine(0.5, 0.5, Upright(30, 0.7f), kNow);
  EXPECT_TRUE(own.found);
  EXPECT_EQ(own.deg, 30);
  EXPECT_EQ(own.conf, 0.7f);

  const Prior scene = WithCell(CellOf(0.5, 0.5), 8, 10);  // 42.5, spread 6
  const Refined from_scene = scene.Refine(0.5, 0.5, invalid, kNow);
  EXPECT_TRUE(from_scene.found);
  EXPECT_FLOAT_EQ(from_scene.deg, 42.5);
  EXPECT_FLOAT_EQ(from_scene.conf, 0.8f);  // 1 - 6/30

  // Reading 30 with spread 4 (counted as 5) against the scene's 6.
  const Refined both = scene.Refine(0.5, 0.5, Upright(30, 1, 4), kNow);
  const double ws = 1.0 / 36, we = 1.0 / 25;
  EXPECT_FLOAT_EQ(both.deg, float((30 * we + 42.5 * ws) / (ws + we)));
  EXPECT_FLOAT_EQ(both.conf, float(1 - std::sqrt(1 / (ws + we)) / 30));
  // Not upright: the reading's spread doubles and the scene weighs more.
  Estimate bent = Upright(30, 1, 4);
  bent.upright = false;
  const double we2 = 1.0 / 100;
  EXPECT_FLOAT_EQ(scene.Refine(0.5, 0.5, bent, kNow).deg, float((30 * we2 + 42.5 * ws) / (ws + we2)));
}

TEST(PriorTest, SeenCountsOnlyCellsOfWeightThree) {
  Prior p;
  for (size_t i = 0; i < kCells; ++i) p.cells[i] = WithCell(i, 2, 2.9f).cells[i];  // 34.8 in all
  EXPECT_TRUE(p.Seen(kNow).empty());
  p.cells[4] = WithCell(4, 12, 5).cells[4];
  p.cells[5] = WithCell(5, 8, 3).cells[5];
  const auto seen = p.Seen(kNow);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.at("steep"), 5);
  EXPECT_EQ(seen.at("high"), 3);
}

}  // namespace
}  // namespace tavrel::view
