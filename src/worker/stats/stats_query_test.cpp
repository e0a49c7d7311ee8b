#include "worker/stats/stats_query.h"

#include <gtest/gtest.h>

#include "worker/media/picture_reply.h"

namespace tavrel::worker {
namespace {

constexpr char kRange[] = "from_ms and to_ms are Unix milliseconds, from_ms ≤ to_ms";
constexpr char kSpan[] = "the range is at most 366 days";
constexpr char kTz[] = "tz is an IANA time zone name";
constexpr char kCams[] = "cameras are camera ids, comma separated";
constexpr char kNames[] = "unknown or repeated query parameter";

std::string Check(const std::string& query, StatsQuery& q) { return CheckStatsQuery(StrictQuery(query), q); }

std::string Cameras(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? ",rtsp:c" : "rtsp:c") + std::to_string(i);
  return out;
}

TEST(StatsQuery, RefusesEachBrokenRuleWithItsMessageInOrder) {
  const std::string ok = "from_ms=1000&to_ms=2000";
  const std::string year = "from_ms=1&to_ms=";
  const struct {
    std::string query, message;
  } cases[] = {
      {"limit=5&" + ok, kNames},
      {ok + "&from_ms=1000", kNames},
      {ok + "&tz=UTC&tz=UTC", kNames},
      {"fr%zzom_ms=1&to_ms=2", kNames},
      // Names are refused before any value is read.
      {"from_ms=x&to_ms=2&colour=red", kNames},
      {"to_ms=2", kRange},
      {"from_ms=1", kRange},
      {"from_ms=0&to_ms=2", kRange},
      {"from_ms=abc&to_ms=2", kRange},
      {"from_ms=+5&to_ms=10", kRange},
      {"from_ms=1e2&to_ms=1000", kRange},
      {"from_ms=5&to_ms=5.0", kRange},
      {"from_ms=%205&to_ms=10", kRange},
      {"from_ms=-5&to_ms=10", kRange},
      {"from_ms=10&to_ms=9", kRange},
      {"from_ms=1&to_ms=1125899906842625", kRange},  // 2^50 + 1
      {"from_ms=1&to_ms=99999999999999999999", kRange},
      // The range before the span, the span before tz, tz before cameras.
      {"from_ms=0&to_ms=99999999999999&tz=Local&cameras=,", kRange},
      {year + "31622400001", kSpan},  // exactly 366 days
      {"from_ms=1&to_ms=31622400001&tz=Local", kSpan},
      {ok + "&tz=Local&cameras=,", kTz},
      {ok + "&tz=../../etc/passwd", kTz},
      {ok + "&tz=%2Fetc%2Flocaltime", kTz},
      {ok + "&tz=Europe/../../../etc/passwd", kTz},
      {ok + "&tz=Local", kTz},
      {ok + "&tz=", kTz},
      {ok + "&tz=Europe//Berlin", kTz},
      {ok + "&tz=Europe/Berlin/", kTz},
      {ok + "&tz=Europe/Berlin%00", kTz},
      {ok + "&tz=Mars/Olympus_Mons", kTz},
      {ok + "&tz=leapseconds", kTz},  // a file of the database's folder that is no zone
      {ok + "&tz=right", kTz},        // a folder of it
      {ok + "&tz=" + std::string(65, 'A'), kTz},
      {ok + "&tz=America/" + std::string(56, 'x'), kTz},  // 64 characters, the right shape, no such zone
      {ok + "&cameras=rtsp:a,", kCams},
      {ok + "&cameras=,rtsp:a", kCams},
      {ok + "&cameras=rtsp:a,,rtsp:b", kCams},
      {ok + "&cameras=" + Cameras(33), kCams},
      {ok + "&cameras=mihome:123", kCams},  // not in its normal form
      {ok + "&cameras=bad id", kCams},
  };
  for (const auto& c : cases) {
    StatsQuery q;
    EXPECT_EQ(Check(c.query, q), c.message) << c.query;
  }
}

TEST(StatsQuery, AcceptsTheEdgesOfEachRule) {
  StatsQuery q;
  EXPECT_EQ(Check("from_ms=5&to_ms=5", q), "");  // a one-millisecond range
  EXPECT_EQ(q.from_ms, 5);
  EXPECT_EQ(q.to_ms, 5);
  EXPECT_FALSE(q.zone);
  EXPECT_TRUE(q.cameras.empty());

  EXPECT_EQ(Check("from_ms=1&to_ms=31622400000", q), "");  // a millisecond short of 366 days
  EXPECT_EQ(Check("to_ms=1125899906842624&from_ms=1125899906842624", q), "");
  EXPECT_EQ(Check("from_ms=1&to_ms=2&tz=UTC", q), "");
  ASSERT_TRUE(q.zone);
  EXPECT_EQ(q.zone_name, "UTC");
  for (const char* zone : {"Europe/Berlin", "America/Argentina/Buenos_Aires", "Etc/GMT%2B5", "Etc/GMT-14"}) {
    EXPECT_EQ(Check(std::string("from_ms=1&to_ms=2&tz=") + zone, q), "") << zone;
  }
  EXPECT_EQ(q.zone_name, "Etc/GMT-14");

  EXPECT_EQ(Check("from_ms=1&to_ms=2&cameras=" + Cameras(32), q), "");
  EXPECT_EQ(q.cameras.size(), 32u);
  EXPECT_EQ(Check("from_ms=1&to_ms=2&cameras=rtsp:b,123,rtsp:b,rtsp:a", q), "");
  EXPECT_EQ(q.cameras, (std::vector<std::string>{"123", "rtsp:a", "rtsp:b"}));
}

TEST(StatsQuery, ZoneNameShape) {
  for (const char* good : {"UTC", "Europe/Berlin", "Etc/GMT+5", "America/North_Dakota/New_Salem", "a"}) {
    EXPECT_TRUE(ZoneNameShape(good)) << good;
  }
  for (const char* bad : {"", "Local", "/", "/UTC", "UTC/", "a//b", "..", "a/../b", "a.b", "a b", "a\\b", "\xc3\xa9"}) {
    EXPECT_FALSE(ZoneNameShape(bad)) << bad;
  }
  EXPECT_TRUE(ZoneNameShape(std::string(64, 'x')));
  EXPECT_FALSE(ZoneNameShape(std::string(65, 'x')));
}

}  // namespace
}  // namespace tavrel::worker
