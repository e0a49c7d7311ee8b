// The parked and phantom sets and the shift test, on their own.
#include "vision/pipeline/parked.h"

#include <gtest/gtest.h>

namespace tavrel::vision::pipeline {
namespace {

constexpr int64_t kS = 1'000'000'000;

// Disjoint boxes of a tenth of the picture, i = 0 .. 99.
img::Rect Cell(int i) {
  const float x = float(i % 10) / 10, y = float(i / 10) / 10;
  return {x, y, x + 0.1f, y + 0.1f};
}

TEST(ParkedSet, RemembersAtMost32AndRefreshesNearBoxes) {
  ParkedSet s;
  for (int i = 0; i < 33; ++i) s.Remember(Cell(i));
  EXPECT_EQ(s.Len(), 32u);
  EXPECT_FALSE(s.Match(Cell(0))) << "the 33rd pushed out the oldest";
  EXPECT_TRUE(s.Match(Cell(1)));
  EXPECT_TRUE(s.Match(Cell(32)));
  // IoU 0.81 with Cell(5): taken over, not added.
  const img::Rect near{0.5f, 0, 0.59f, 0.1f};
  s.Remember(near);
  EXPECT_EQ(s.Len(), 32u);
  EXPECT_TRUE(s.Match({0.5f, 0, 0.58f, 0.1f})) << "IoU 0.89 with the new box";
  EXPECT_FALSE(s.Match({0.5f, 0, 0.56f, 0.1f})) << "IoU 0.67";
}

TEST(ParkedSet, ForgetsOverlapsOfHalfAndKeepsTheRestInOrder) {
  ParkedSet s;
  s.Remember(Cell(0));
  s.Remember({0, 0, 0.2f, 0.1f});  // IoU 0.5 with Cell(0): added
  s.Remember(Cell(2));
  ASSERT_EQ(s.Len(), 3u);
  s.Forget(Cell(0));  // removes both overlaps of at least 0.5
  EXPECT_EQ(s.Len(), 1u);
  EXPECT_TRUE(s.Match(Cell(2)));
}

TEST(ParkedSet, UncoveredBoxesGoAfterSixtySeconds) {
  ParkedSet s;
  s.Remember(Cell(0));
  s.Remember(Cell(1));
  for (int i = 0; i < 59; ++i) s.Look({Cell(1)}, kS);
  EXPECT_EQ(s.Len(), 2u);
  s.Look({{0.1f, 0, 0.19f, 0.1f}}, kS);  // covers Cell(1) (IoU 0.9) only
  EXPECT_EQ(s.Len(), 1u);
  EXPECT_TRUE(s.Match(Cell(1)));
  s.Look({}, 59 * kS);
  EXPECT_EQ(s.Len(), 1u);
  EXPECT_TRUE(s.Match(Cell(1))) << "a match covers the box again";
  s.Look({}, 59 * kS);
  EXPECT_EQ(s.Len(), 1u);
  s.Look({}, kS);
  EXPECT_EQ(s.Len(), 0u);
}

TEST(PhantomSet, CurrentForTwelveHoursAfterTheLastRefresh) {
  PhantomSet s;
  const int64_t t = 1'000 * kS, h12 = 12 * 3600 * kS;
  s.Remember(t, Cell(0));
  EXPECT_TRUE(s.On(t, {0, 0, 0.1f, 0.05f})) << "IoU 0.5";
  EXPECT_FALSE(s.On(t, {0, 0, 0.1f, 0.04f})) << "IoU 0.4";
  s.Remember(t + kS, {0, 0, 0.1f, 0.09f});  // IoU 0.9: refreshes, keeps the box
  EXPECT_EQ(s.Len(), 1u);
  EXPECT_TRUE(s.On(t + kS + h12, Cell(0)));
  EXPECT_FALSE(s.On(t + kS + h12 + 1, Cell(0))) << "stale before it is removed";
  EXPECT_EQ(s.Len(), 1u);
  s.Remember(t + kS + h12 + 1, Cell(5));
  EXPECT_EQ(s.Len(), 1u) << "the stale one is dropped by the next new one";
  for (int i = 10; i < 42; ++i) s.Remember(t + 2 * h12, Cell(i));
  EXPECT_EQ(s.Len(), 32u);
  EXPECT_FALSE(s.On(t + 2 * h12, Cell(5))) << "the oldest of 33";
  EXPECT_TRUE(s.On(t + 2 * h12, Cell(10)));
}

TEST(Shifted, BothEdgesByMoreThanATenthOfTheWidthOrTheAreaByTwo) {
  const img::Rect a{100, 100, 200, 300};  // e = 10
  struct Case {
    img::Rect b;
    bool want;
  };
  const Case cases[] = {
      {{111, 100, 211, 300}, true},   // right
      {{89, 100, 189, 300}, true},    // left
      {{100, 111, 200, 311}, true},   // down, by the width's tenth
      {{100, 89, 200, 289}, true},    // up
      {{110, 100, 210, 300}, false},  // exactly e
      {{111, 100, 200, 300}, false},  // one edge only
      {{111, 89, 189, 311}, false},   // shrunk from both sides, area 0.86
      {{50, 50, 250, 351}, true},     // area 2.01
      {{130, 160, 171, 300}, true},   // area 0.287
      {{80, 100, 210, 300}, false},   // left out, right in
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Shifted(a, c.b), c.want) << c.b.x0 << "," << c.b.y0 << "," << c.b.x1 << "," << c.b.y1;
  }
}

}  // namespace
}  // namespace tavrel::vision::pipeline
