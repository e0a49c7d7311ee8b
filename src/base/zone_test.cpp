#include "base/zone.h"

#include <gtest/gtest.h>

#include "base/error.h"

namespace tavrel::base {
namespace {

TEST(ZoneTest, LocalTimesAndInstants) {
  Zone utc;
  LocalTime t = utc.At(-1);  // the last millisecond of 1969
  EXPECT_EQ(t.day, -1);
  EXPECT_EQ(t.minute, 1439);
  EXPECT_EQ(t.second, 59);
  EXPECT_EQ(t.weekday, 3);
  EXPECT_EQ(utc.Instant(1, 60), 86460000);

  Zone berlin = Zone::Named("Europe/Berlin");
  const int64_t day = 20177;  // 2025-03-30: 02:00 becomes 03:00
  EXPECT_EQ(berlin.At(berlin.Instant(day, 3600)).offset_s, 3600);
  EXPECT_EQ(berlin.At(berlin.Instant(day, 4 * 3600)).offset_s, 7200);
  // A wall time the shift skips names the shift's instant, 01:00 UTC.
  EXPECT_EQ(berlin.Instant(day, 2 * 3600 + 1800), (day * 86400 + 3600) * 1000);
  // A repeated wall time (2025-10-26 02:30) names its first pass, in summer time.
  EXPECT_EQ(berlin.Instant(20387, 2 * 3600 + 1800), (20387LL * 86400 + 1800) * 1000);
  EXPECT_THROW(Zone::Named("Mars/Olympus"), Error);
}

TEST(ZoneTest, NamedOrLocalFallsBackOnTheMachinesZone) {
  EXPECT_EQ(Zone::NamedOrLocal("Europe/Berlin").Name(), "Europe/Berlin");
  EXPECT_EQ(Zone::NamedOrLocal("").Name(), Zone::Local().Name());
  EXPECT_EQ(Zone::NamedOrLocal("Mars/Olympus").Name(), Zone::Local().Name());
}

}  // namespace
}  // namespace tavrel::base
