#include <gtest/gtest.h>

#include "recording/manager_testing.h"
#include "store/unknown_faces.h"

namespace tavrel::recording {
namespace {

using Spans = std::vector<std::pair<int64_t, int64_t>>;

class MotionTest : public testing::ManagerFixture {
 protected:
  MotionTest() : t0_(clock_.NowMs()) {}

  // Reports the camera moving (or not) at t0 + s seconds. Loop wakes the
  // clock may cause prune only spans older than the retention.
  void At(Manager& m, double s, bool moving) {
    at_ms_ = t0_ + static_cast<int64_t>(s * 1000);
    clock_.Set(at_ms_);
    std::map<std::string, bool, std::less<>> now;
    if (moving) now["cam"] = true;
    m.Motion(now);
  }
  Spans Stored() {
    Spans out;
    for (const auto& s : store::MotionSpans(*store_, "cam", 0, INT64_MAX, 100)) out.push_back({s.start_ms - t0_, s.end_ms - t0_});
    return out;
  }

  const int64_t t0_;
  int64_t at_ms_ = 0;
};

TEST_F(MotionTest, SpansJoinWithinFiveSeconds) {
  Manager m(MakeConfig());
  At(m, 0, true);
  At(m, 1, true);
  At(m, 3, false);
  At(m, 6, true);  // 3 s after the end: the same span
  At(m, 7, false);
  EXPECT_EQ(Stored(), (Spans{{0, 7000}}));
  At(m, 13.5, true);  // 6.5 s after the end: a new one
  At(m, 14, false);
  EXPECT_EQ(Stored(), (Spans{{0, 7000}, {13500, 14000}}));
}

TEST_F(MotionTest, AnOpenSpanIsWrittenEveryTenSeconds) {
  Manager m(MakeConfig());
  std::vector<Spans> seen;
  for (int s = 0; s <= 35; ++s) {
    At(m, s, true);
    if (seen.empty() || Stored() != seen.back()) seen.push_back(Stored());
  }
  EXPECT_EQ(seen, (std::vector<Spans>{{{0, 0}}, {{0, 10000}}, {{0, 20000}}, {{0, 30000}}}));
}

TEST_F(MotionTest, ARestartContinuesOnlyARecentSpan) {
  store::PutMotionSpan(*store_, "cam", t0_, t0_ + 10000);
  {
    Manager m(MakeConfig());
    At(m, 12, true);
    At(m, 13, false);
  }
  EXPECT_EQ(Stored(), (Spans{{0, 13000}}));
  Manager m(MakeConfig());
  At(m, 23, true);
  EXPECT_EQ(Stored(), (Spans{{0, 13000}, {23000, 23000}}));
}

TEST_F(MotionTest, AClockSetBackStartsANewSpan) {
  Manager m(MakeConfig());
  At(m, 100, true);
  At(m, 101, false);
  At(m, 50, true);
  EXPECT_EQ(Stored(), (Spans{{50000, 50000}, {100000, 101000}}));
}

TEST_F(MotionTest, TheTimelineSeesTheOpenSpanClipped) {
  Manager m(MakeConfig());
  for (int s = 0; s <= 19; ++s) At(m, s, true);
  ASSERT_EQ(Stored(), (Spans{{0, 10000}}));  // memory is at 19 s
  auto spans = m.MotionSpans("cam", t0_ + 5000, t0_ + 30000);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].start_ms, t0_ + 5000);
  EXPECT_EQ(spans[0].end_ms, t0_ + 19000);
  spans = m.MotionSpans("cam", t0_ + 5000, t0_ + 15000);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].end_ms, t0_ + 15000);
}

}  // namespace
}  // namespace tavrel::recording
