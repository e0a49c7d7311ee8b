#include "recording/anchor.h"

#include <gtest/gtest.h>

namespace tavrel::recording {
namespace {

TEST(AnchorTest, ProjectsFromTheReference) {
  Anchor a;
  EXPECT_EQ(a.At(5000, true, 1000).ms, 1000);
  EXPECT_EQ(a.At(8000, false, 1050).ms, 1033);
  // A timestamp wrapping around 2^32 is a small forward step.
  Anchor w;
  w.At(4294967040u, true, 0);
  EXPECT_EQ(w.At(256, false, 100).ms, 512 / 90);
}

TEST(AnchorTest, JumpsAreDiscontinuities) {
  Anchor a;
  a.At(0, true, 10000);
  Anchor::Wall ok = a.At(900000, false, 20000);
  EXPECT_FALSE(ok.discontinuity);
  EXPECT_EQ(ok.ms, 20000);
  Anchor::Wall jump = a.At(900000 + 900001, false, 20010);
  EXPECT_TRUE(jump.discontinuity);
  EXPECT_EQ(jump.ms, 20010);
  Anchor::Wall back = a.At(5, false, 19000);  // backwards, arriving before the last result
  EXPECT_TRUE(back.discontinuity);
  EXPECT_EQ(back.ms, 20011);
}

TEST(AnchorTest, RepeatedTimestampsFallBackToArrival) {
  Anchor a;
  a.At(1000, true, 0);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_FALSE(a.arrival_mode());
    a.At(1000, false, i * 40);
  }
  EXPECT_TRUE(a.arrival_mode());
  EXPECT_EQ(a.At(4000, false, 500).ms, 500);
  EXPECT_EQ(a.At(7000, false, 500).ms, 501);  // still strictly increasing
}

TEST(AnchorTest, AheadIsPulledBackAndDriftReanchorsAtAKeyframe) {
  Anchor ahead;
  ahead.At(0, true, 1000);
  EXPECT_EQ(ahead.At(90 * 130, false, 1100).ms, 1100);  // projected 1130, 30 ms ahead
  EXPECT_EQ(ahead.At(90 * 230, false, 1200).ms, 1200);  // from the moved reference

  Anchor behind;
  behind.At(0, true, 0);
  EXPECT_EQ(behind.At(90 * 1000, false, 1600).ms, 1000);  // 600 ms behind: kept
  EXPECT_EQ(behind.At(90 * 1040, false, 1640).ms, 1040);
  EXPECT_EQ(behind.At(90 * 1080, true, 1680).ms, 1680);  // the keyframe re-anchors
  EXPECT_EQ(behind.At(90 * 1120, false, 1720).ms, 1720);
}

// Re-anchors at the given arrival seconds: frames in step with the clock
// every 5 s, then one whose timestamp lags 700 ms, then a keyframe.
bool ArrivalAfterReanchors(std::initializer_list<int64_t> seconds) {
  Anchor a;
  uint32_t rtp = 0;
  const int64_t origin = 1'000'000;
  int64_t now = origin - 10000;
  a.At(rtp, true, now);
  for (int64_t s : seconds) {
    const int64_t at = origin + s * 1000;
    while (at - now > 5000) {
      now += 5000, rtp += 5000 * 90;
      a.At(rtp, false, now);
    }
    rtp += static_cast<uint32_t>((at - now - 700) * 90);
    now = at;
    a.At(rtp, false, at);
    rtp += 90, now += 1;
    if (a.At(rtp, true, now).ms != now) ADD_FAILURE() << "no re-anchor at " << s;
  }
  return a.arrival_mode();
}

TEST(AnchorTest, ThreeReanchorsWithinTwentySecondsGiveUpOnRtp) {
  EXPECT_TRUE(ArrivalAfterReanchors({0, 8, 19}));
  EXPECT_FALSE(ArrivalAfterReanchors({0, 8, 21}));
}

TEST(AnchorTest, ResultsStrictlyIncrease) {
  Anchor a;
  a.At(0, true, 1000);
  EXPECT_EQ(a.At(10, false, 1000).ms, 1001);  // projected to the same millisecond
  a.Reset();
  EXPECT_EQ(a.At(0, true, 5).ms, 5);
}

}  // namespace
}  // namespace tavrel::recording
