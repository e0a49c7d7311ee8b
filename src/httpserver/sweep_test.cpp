#include "httpserver/sweep.h"

#include <gtest/gtest.h>

namespace tavrel::httpserver {
namespace {

using std::chrono::milliseconds;

TEST(SweepIntervalTest, ATwentiethOfTheShortestTimeOutInTicksOf100msUpToASecond) {
  struct Case {
    milliseconds header, read, idle, want;
  };
  const Case cases[] = {
      {milliseconds(10'000), milliseconds(60'000), milliseconds(120'000), milliseconds(500)},  // the defaults
      {milliseconds(300), milliseconds(600), milliseconds(300), milliseconds(100)},
      {milliseconds(10'000), milliseconds(60'000), milliseconds(1'000), milliseconds(100)},  // idle is shortest
      {milliseconds(10'000), milliseconds(60'000), milliseconds(0), milliseconds(500)},      // 0: no idle time-out
      {milliseconds(5'900), milliseconds(60'000), milliseconds(0), milliseconds(200)},       // rounded down
      {milliseconds(60'000), milliseconds(60'000), milliseconds(0), milliseconds(1'000)},
  };
  for (const Case& c : cases) {
    ServerOptions o;
    o.read_header_timeout = c.header;
    o.read_timeout = c.read;
    o.idle_timeout = c.idle;
    EXPECT_EQ(SweepInterval(o), c.want) << c.header.count() << " " << c.read.count() << " " << c.idle.count();
  }
}

}  // namespace
}  // namespace tavrel::httpserver
