#include "live/mosaic_layout.h"

#include <gtest/gtest.h>

#include <limits>

namespace tavrel::live {
namespace {

using Cells = std::vector<MosaicCellRequest>;

MosaicCellRequest At(std::string did, int64_t x, int64_t y, int64_t w, int64_t h) {
  return {std::move(did), x, y, w, h};
}
MosaicCellRequest Free(std::string did, int64_t w, int64_t h) {
  return {std::move(did), std::nullopt, std::nullopt, w, h};
}

TEST(MosaicLayoutTest, Plans) {
  struct Case {
    const char* name;
    int64_t vw, vh;
    Cells cells;
    MosaicPlan want;
  };
  const Case cases[] = {
      {"four free cells in automatic rows",
       0,
       0,
       {Free("a", 640, 360), Free("b", 640, 360), Free("c", 640, 360), Free("d", 640, 360)},
       {1280,
        720,
        {{"a", 0, 0, 640, 360}, {"b", 640, 0, 640, 360}, {"c", 0, 360, 640, 360}, {"d", 640, 360, 640, 360}}}},
      {"too large shrinks by 3/4",
       0,
       0,
       {Free("a", 1280, 720), Free("b", 1280, 720), Free("c", 1280, 720), Free("d", 1280, 720)},
       {1920,
        1080,
        {{"a", 0, 0, 960, 540}, {"b", 960, 0, 960, 540}, {"c", 0, 540, 960, 540}, {"d", 960, 540, 960, 540}}}},
      {"square counts as landscape",
       0,
       0,
       {Free("a", 1000, 2000), Free("b", 1000, 2000)},
       {1080, 1080, {{"a", 0, 0, 540, 1080}, {"b", 540, 0, 540, 1080}}}},
      {"portrait fits 1080x1920", 0, 0, {Free("a", 1000, 2000)}, {960, 1920, {{"a", 0, 0, 960, 1920}}}},
      {"viewport width sets the rows",
       700,
       0,
       {Free("a", 640, 360), Free("b", 640, 360)},
       {640, 720, {{"a", 0, 0, 640, 360}, {"b", 0, 360, 640, 360}}}},
      {"positions keep their gap",
       1920,
       1080,
       {At("a", 0, 0, 320, 180), At("b", 640, 400, 320, 180)},
       {960, 580, {{"a", 0, 0, 320, 180}, {"b", 640, 400, 320, 180}}}},
      // An absent x or y must not count as the origin: the cell is laid out
      // anew with the others, whose positions are then ignored.
      {"one of x and y lays out anew",
       0,
       0,
       {At("a", 900, 900, 320, 180), {"b", 0, std::nullopt, 320, 180}},
       {640, 180, {{"a", 0, 0, 320, 180}, {"b", 320, 0, 320, 180}}}},
      {"zero positions are positions",
       0,
       0,
       {At("a", 0, 0, 320, 180), At("b", 0, 0, 320, 180)},
       {320, 180, {{"a", 0, 0, 320, 180}, {"b", 0, 0, 320, 180}}}},
      {"odd sizes become even", 0, 0, {At("a", 1, 1, 101, 51)}, {102, 52, {{"a", 0, 0, 102, 52}}}},
      {"a 14 pixel cell is dropped",
       0,
       0,
       {At("a", 0, 0, 3600, 2160), At("b", 3600, 0, 28, 28)},
       {1800, 1080, {{"a", 0, 0, 1800, 1080}}}},
      {"other providers keep their prefix", 0, 0, {Free("rtsp:cam1", 64, 64)}, {64, 64, {{"rtsp:cam1", 0, 0, 64, 64}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MosaicPlan got = PlanMosaic(c.vw, c.vh, c.cells);
    EXPECT_EQ(got.w, c.want.w);
    EXPECT_EQ(got.h, c.want.h);
    EXPECT_EQ(got.cells, c.want.cells);
    EXPECT_EQ(got.Key(), c.want.Key());
  }
}

TEST(MosaicLayoutTest, RefusesBadRequests) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  const Cells one = {Free("a", 64, 64)};
  Cells seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(Free("c" + std::to_string(i), 64, 64));
  struct Case {
    const char* name;
    int64_t vw, vh;
    Cells cells;
    const char* want;
  };
  const Case cases[] = {
      {"no cells", 0, 0, {}, "1 to 16 cells"},
      {"17 cells", 0, 0, seventeen, "1 to 16 cells"},
      {"negative viewport", -1, 0, one, "viewport size"},
      {"viewport 16385", 0, 16385, one, "viewport size"},
      {"viewport int64 max", kMax, 0, one, "viewport size"},
      {"repeated camera", 0, 0, {Free("a", 64, 64), Free("a", 64, 64)}, "cameras must be distinct and valid"},
      {"provider prefix that normalises", 0, 0, {Free("mihome:a", 64, 64)}, "cameras must be distinct and valid"},
      {"invalid id", 0, 0, {Free("a b", 64, 64)}, "cameras must be distinct and valid"},
      {"empty id", 0, 0, {Free("", 64, 64)}, "cameras must be distinct and valid"},
      {"zero width", 0, 0, {Free("a", 0, 64)}, "cell size"},
      {"height 8193", 0, 0, {Free("a", 64, 8193)}, "cell size"},
      {"width int64 min", 0, 0, {Free("a", kMin, 64)}, "cell size"},
      {"x past 16384", 0, 0, {At("a", 16385, 0, 64, 64)}, "cell position"},
      {"negative y", 0, 0, {At("a", 0, -2, 64, 64)}, "cell position"},
      {"x int64 max", 0, 0, {At("a", kMax, 0, 64, 64)}, "cell position"},
      {"everything shrinks below 16", 0, 0, {At("a", 0, 0, 8192, 16), At("b", 8192, 0, 8192, 16)}, "cells too small"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      PlanMosaic(c.vw, c.vh, c.cells);
      ADD_FAILURE() << "planned";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kErrBadMosaicRequest));
      EXPECT_EQ(e.what(), std::string("tavrel: bad mosaic request: ") + c.want);
    }
  }
}

TEST(MosaicLayoutTest, KeyNamesCanvasAndCells) {
  MosaicPlan plan = PlanMosaic(1280, 720, {At("cam1", 0, 0, 640, 360)});
  EXPECT_EQ(plan.Key(), "640x360|cam1:0,0,640,360");
  plan.w = 1280;
  plan.h = 720;
  EXPECT_EQ(plan.Key(), "1280x720|cam1:0,0,640,360");
}

TEST(MosaicLayoutTest, ScalesCellsToTheOutput) {
  struct Case {
    MosaicCell cell;
    int cw, ch, ow, oh;
    MosaicCell want;
  };
  const Case cases[] = {
      {{"a", 960, 540, 960, 540}, 1920, 1080, 1920, 1080, {"a", 960, 540, 960, 540}},  // same size
      {{"a", 960, 540, 960, 540}, 0, 1080, 960, 540, {"a", 960, 540, 960, 540}},       // no canvas
      {{"a", 960, 540, 960, 540}, 1920, 1080, 960, 540, {"a", 480, 270, 480, 270}},
      {{"a", 2, 2, 100, 100}, 1920, 1080, 1440, 810, {"a", 2, 2, 74, 74}},  // ceil(1.5), floor(76.5) - 2
      {{"a", 0, 0, 2, 2}, 1920, 1080, 320, 180, {"a", 0, 0, 1, 1}},         // never below 1
  };
  for (const auto& c : cases) {
    MosaicCell got = ScaleCell(c.cell, c.cw, c.ch, c.ow, c.oh);
    EXPECT_EQ(got, c.want) << c.cell.x << "," << c.cell.w << " to " << c.ow;
  }
}

}  // namespace
}  // namespace tavrel::live
