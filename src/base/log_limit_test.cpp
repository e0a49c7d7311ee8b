#include "base/log_limit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/log_capture.h"

namespace tavrel::log {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;

TEST(Limited, OneLineAPeriodCarryingTheCountOfTheRest) {
  testkit::LogCapture capture;
  base::FakeClock clock;
  Limited refused(Level::kWarn, "refused", clock);
  for (int i = 0; i < 5000; ++i) refused.Write({{"n", i}});
  clock.Advance(base::Millis(kLimitPeriodMs - 1));
  refused.Write({{"n", 5000}});
  EXPECT_EQ(capture.Lines().size(), 1u);

  clock.Advance(base::Millis(1));
  refused.Write({{"n", 5001}});
  clock.Advance(base::Millis(kLimitPeriodMs));
  refused.Write({{"n", 5002}});
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], EndsWith("WARN refused n=0\n"));
  EXPECT_THAT(lines[1], EndsWith("WARN refused n=5001 repeated=5000\n"));
  EXPECT_THAT(lines[2], EndsWith("WARN refused n=5002\n"));
}

TEST(Limited, ABelowLevelRecordNeitherWritesNorCounts) {
  testkit::LogCapture capture;
  base::FakeClock clock;
  Limited quiet(Level::kDebug, "quiet", clock);
  quiet.Write();
  quiet.Write();
  SetLevel(Level::kDebug);
  quiet.Write();
  SetLevel(Level::kInfo);
  EXPECT_THAT(capture.Lines(), ElementsAre(EndsWith("DEBUG quiet\n")));
}

}  // namespace
}  // namespace tavrel::log
