#include "vision/track/kalman.h"

#include <gtest/gtest.h>

namespace tavrel::vision::track {
namespace {

// Expected values come from an independent python3 rendering of the filter
// (IEEE doubles, the same order of operations; `pp += a + b` adds the sum).
TEST(Kalman, OneStepMatchesTheReference) {
  Kalman kf;
  kf.Init(MeasureOf(100, 100, 140, 200));
  EXPECT_EQ(kf.a().pp, 0.010000000000000002);
  kf.Predict(0.5, false);
  kf.Update(MeasureOf(110, 100, 150, 200));
  EXPECT_EQ(kf.cx().p, 129.9760479041916);
  EXPECT_EQ(kf.cx().v, 19.16167664670659);
  EXPECT_EQ(kf.cx().pp, 24.94011976047841);
  EXPECT_EQ(kf.cx().pv, 47.904191616766184);
  EXPECT_EQ(kf.cx().vv, 6676.646706586827);
  EXPECT_EQ(kf.a().pp, 0.005294173009729298);
  EXPECT_EQ(kf.a().pv, 2.3529134951353512e-07);
  EXPECT_EQ(kf.a().vv, 2.9999882354325245e-06);
  EXPECT_EQ(kf.h().p, 100.0);
  float x0, y0, x1, y1;
  kf.Box(x0, y0, x1, y1);
  EXPECT_EQ(x0, 109.9760513305664f);
  EXPECT_EQ(y0, 100.0f);
  EXPECT_EQ(x1, 149.97604370117188f);
  EXPECT_EQ(y1, 200.0f);
  EXPECT_EQ(kf.VelocityX(), 19.16167640686035f);
}

TEST(Kalman, LostStopsSizeChangeEvenWithoutTime) {
  Kalman kf;
  kf.Init(MeasureOf(0, 0, 10, 10));
  kf.Predict(1, false);
  kf.Update(MeasureOf(0, 0, 20, 25));  // growing, taller
  ASSERT_NE(kf.h().v, 0);
  ASSERT_NE(kf.a().v, 0);
  const double cxv = kf.cx().v;
  kf.Predict(0, true);
  EXPECT_EQ(kf.h().v, 0);
  EXPECT_EQ(kf.a().v, 0);
  EXPECT_EQ(kf.cx().v, cxv);
}

TEST(Kalman, HeightAndAspectHaveFloors) {
  Kalman kf;
  kf.Init(MeasureOf(0, 0, 10, 10));
  kf.Predict(1, false);
  kf.Update(MeasureOf(0, 0, 0.00001f, 0.5f));  // a tiny sliver
  kf.Predict(1, false);
  kf.Update(MeasureOf(0, 0, 0.00001f, 0.5f));
  for (int i = 0; i < 20; ++i) {
    kf.Predict(1, false);
    kf.Update(MeasureOf(0, 0, 0.00001f, 0.5f));
    EXPECT_GE(kf.h().p, 1.0);
    EXPECT_GE(kf.a().p, 0.001);
  }
  EXPECT_EQ(kf.h().p, 1.0);
}

}  // namespace
}  // namespace tavrel::vision::track
