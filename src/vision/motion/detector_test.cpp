#include "vision/motion/detector.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavrel::vision::motion {
namespace {

using namespace std::chrono_literals;

// Pictures on the default 160 x 90 grid with one pixel per cell, grey
// everywhere (luma = the grey value exactly).
constexpr int64_t kW = 160, kH = 90;

struct Picture {
  std::vector<uint8_t> pix = std::vector<uint8_t>(kW * kH * 3, 100);
  Picture& Fill(int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint8_t v) {
    for (int64_t y = y0; y < y1; ++y) {
      for (int64_t x = x0; x < x1; ++x) {
        for (int c = 0; c < 3; ++c) pix[(y * kW + x) * 3 + c] = v;
      }
    }
    return *this;
  }
};

// After the blur a one-row line 52 brighter keeps every cell of it above
// the threshold of 18 (ends 19.5, middle 26) and no neighbour (6.5, and
// 16.25 where two lines meet at a corner).
constexpr uint8_t kLine = 152;

// A detector that has learnt the plain grey background.
Detector Warm(Config cfg = {}) {
  Detector d(cfg);
  for (int i = 0; i < d.config().warmup_frames; ++i) d.Update(0, kW, kH, Picture().pix);
  return d;
}

size_t SetCells(std::span<const uint8_t> mask) {
  size_t n = 0;
  for (uint8_t m : mask) n += m;
  return n;
}

TEST(Detector, DefaultsAndTheSmallestRegion) {
  Detector d(Config{});
  EXPECT_EQ(d.grid_w(), 160);
  EXPECT_EQ(d.grid_h(), 90);
  EXPECT_EQ(d.min_cells(), 29);
  EXPECT_EQ(Detector(Config{.grid_w = 100000, .grid_h = 5}).grid_w(), kMaxGridSide);
}

TEST(Detector, WarmUpReportsNothingThenComparesWithTheMean) {
  Detector d(Config{});
  // Three different pictures: no motion, whatever they show. Their mean is 120.
  for (uint8_t v : {100, 120, 140}) {
    const Result& r = d.Update(0, kW, kH, Picture().Fill(0, 0, kW, kH, v).pix);
    EXPECT_FALSE(r.moving || r.global) << int(v);
    EXPECT_EQ(r.fraction, 0);
  }
  // 137 is within 18 of the mean everywhere; 139 is not (all cells: global).
  EXPECT_EQ(d.Update(100, kW, kH, Picture().Fill(0, 0, kW, kH, 137).pix).fraction, 0);
  Detector e(Config{});
  for (uint8_t v : {100, 120, 140}) e.Update(0, kW, kH, Picture().Fill(0, 0, kW, kH, v).pix);
  EXPECT_TRUE(e.Update(100, kW, kH, Picture().Fill(0, 0, kW, kH, 139).pix).global);
}

TEST(Detector, BadPicturesGiveTheEmptyResultAndChangeNothing) {
  Detector d = Warm();
  const auto line = Picture().Fill(10, 10, 50, 11, kLine);
  ASSERT_TRUE(d.Update(100, kW, kH, line.pix).moving);
  std::vector<uint8_t> short_buf(kW * kH * 3 - 1, 255);
  struct Case {
    const char* name;
    int64_t w, h;
    std::span<const uint8_t> pix;
  } cases[] = {
      {"one byte short", kW, kH, short_buf},
      {"zero width", 0, kH, line.pix},
      {"negative height", kW, -1, line.pix},
      {"sizes whose product overflows", int64_t{1} << 62, 4, line.pix},
  };
  for (const Case& c : cases) {
    const Result& r = d.Update(200, c.w, c.h, c.pix);
    EXPECT_FALSE(r.moving || r.global) << c.name;
    EXPECT_EQ(r.fraction, 0) << c.name;
    EXPECT_TRUE(r.regions.empty()) << c.name;
    EXPECT_EQ(SetCells(r.mask), 0u) << c.name;
  }
  // The background is as it was: the line still moves.
  EXPECT_TRUE(d.Update(300, kW, kH, line.pix).moving);

  // A short picture during warm-up does not count as a warm-up picture.
  Detector w(Config{});
  w.Update(0, kW, kH, Picture().pix);
  w.Update(0, kW, kH, Picture().pix);
  w.Update(0, kW, kH, short_buf);
  EXPECT_FALSE(w.Update(0, kW, kH, line.pix).moving);  // the third warm-up picture, not compared
}

TEST(Detector, RegionsNeedMinCellsAndFourNeighbours) {
  struct Case {
    const char* name;
    Picture pic;
    std::vector<img::Rect> want;
    size_t cells;
  } cases[] = {
      {"28 cells", Picture().Fill(10, 20, 38, 21, kLine), {}, 0},
      {"29 cells", Picture().Fill(10, 20, 39, 21, kLine), {{10, 20, 39, 21}}, 29},
      {"corner to corner",
       Picture().Fill(10, 20, 39, 21, kLine).Fill(39, 21, 68, 22, kLine),
       {{10, 20, 39, 21}, {39, 21, 68, 22}},
       58},
      {"a long line and a short one",
       Picture().Fill(100, 50, 140, 51, kLine).Fill(10, 80, 20, 81, kLine),
       {{100, 50, 140, 51}},
       40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Detector d = Warm();
    const Result& r = d.Update(100, kW, kH, c.pic.pix);
    EXPECT_EQ(r.regions, c.want);
    EXPECT_EQ(r.moving, !c.want.empty());
    EXPECT_EQ(SetCells(r.mask), c.cells);  // small regions leave the mask
  }
}

TEST(Detector, SixtyPercentIsLocalMoreIsGlobal) {
  // 54 full rows are 8,640 of 14,400 cells: exactly 0.6.
  Detector d = Warm();
  const Result& local = d.Update(100, kW, kH, Picture().Fill(0, 0, kW, 54, kLine).pix);
  EXPECT_EQ(local.fraction, 0.6);
  EXPECT_FALSE(local.global);
  EXPECT_EQ(local.regions, (std::vector<img::Rect>{{0, 0, 160, 54}}));

  Detector g = Warm();
  const auto bright = Picture().Fill(0, 0, kW, 55, kLine);
  const Result& global = g.Update(100, kW, kH, bright.pix);
  EXPECT_TRUE(global.global);
  EXPECT_FALSE(global.moving);
  EXPECT_GT(global.fraction, 0.6);
  EXPECT_TRUE(global.regions.empty());
  EXPECT_EQ(SetCells(global.mask), 0u);
  // The new picture is the background now.
  EXPECT_EQ(g.Update(200, kW, kH, bright.pix).fraction, 0);
}

TEST(Detector, EqualTimesAdaptAsIfATenthOfASecondPassed) {
  // With a 100 ms time constant a 100 ms step moves the background 63 % of
  // the way: 100 -> 106.3 after a picture of 110.
  const Config cfg{.background_tau = 100ms};
  Detector d = Warm(cfg);
  EXPECT_EQ(d.Update(0, kW, kH, Picture().Fill(0, 0, kW, kH, 110).pix).fraction, 0);
  EXPECT_EQ(d.Update(0, kW, kH, Picture().Fill(0, 0, kW, kH, 124).pix).fraction, 0);  // 17.7 off
  Detector e = Warm(cfg);
  e.Update(0, kW, kH, Picture().Fill(0, 0, kW, kH, 110).pix);
  EXPECT_TRUE(e.Update(0, kW, kH, Picture().Fill(0, 0, kW, kH, 125).pix).global);  // 18.7 off
}

TEST(Detector, ResetLearnsANewBackground) {
  Detector d = Warm();
  const auto line = Picture().Fill(10, 10, 50, 11, kLine);
  d.Reset();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(d.Update(100, kW, kH, line.pix).moving);
  EXPECT_FALSE(d.Update(200, kW, kH, line.pix).moving);
  EXPECT_TRUE(d.Update(300, kW, kH, Picture().pix).moving);  // the line went away
}

TEST(Detector, SmallAndOddPictures) {
  // A picture smaller than the grid: every cell still reads a pixel.
  Detector d(Config{.grid_w = 8, .grid_h = 8});
  const std::vector<uint8_t> grey(3 * 3 * 3, 100), white(3 * 3 * 3, 255);
  for (int i = 0; i < 3; ++i) d.Update(0, 3, 3, grey);
  EXPECT_TRUE(d.Update(100, 3, 3, white).global);
  // 1 x 1.
  Detector one(Config{});
  const std::vector<uint8_t> px = {1, 2, 3};
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(one.Update(i, 1, 1, px).moving);
}

TEST(Detector, OccupiedCountsTheCellsABoxTouches) {
  Detector d = Warm(Config{.grid_w = 4, .grid_h = 2, .min_area_frac = 0.01});
  // A 400 x 200 picture: cells of 100 x 100. Mask: the top-left two cells.
  std::vector<uint8_t> mask = {1, 1, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    img::Rect box;
    double want;
  } cases[] = {
      {"wholly left of the picture", {-50, 0, -1, 200}, 0},
      {"whole picture", {0, 0, 400, 200}, 0.25},
      {"beyond every edge", {-100, -100, 900, 900}, 0.25},
      {"inside one set cell", {10, 10, 20, 20}, 1},
      {"touching two columns", {50, 0, 150, 50}, 1},
      {"touching three columns", {50, 0, 250, 50}, 2.0 / 3},
      {"an edge on a cell boundary", {100, 100, 200, 200}, 0},
      {"a point-thin box", {10, 10, 10, 20}, 0},
      {"NaN", {std::nanf(""), 0, 100, 100}, 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(d.Occupied(mask, 400, 200, c.box), c.want) << c.name;
  EXPECT_EQ(d.Occupied(std::span(mask).first(7), 400, 200, {0, 0, 400, 200}), 0);
  EXPECT_EQ(d.Occupied(mask, 0, 200, {0, 0, 400, 200}), 0);
}

}  // namespace
}  // namespace tavrel::vision::motion
