#include "worker/hub/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testkit/tempdir.h"

namespace tavrel::worker {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Config, EveryZeroFieldGetsItsDefault) {
  testkit::TempDir dir;
  setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
  Config c = ApplyDefaults({});
  EXPECT_EQ(c.data_dir, dir / "tavrel");
  EXPECT_EQ(c.session_path, dir / "tavrel" / "session.json");
  EXPECT_EQ(c.pair_addr, ":8443");
  EXPECT_EQ(c.api_addr, ":8444");
  EXPECT_EQ(c.rtc.listen, ":8555");
  EXPECT_EQ(c.hd_warm_hold, seconds(120));
  EXPECT_EQ(c.clock, &base::SystemClock());
  EXPECT_EQ(c.pair_limits.min_interval, seconds(3));
  EXPECT_EQ(c.pair_limits.session_ttl, seconds(60));
  EXPECT_EQ(c.pair_limits.lock_time, seconds(600));
  EXPECT_EQ(c.pair_limits.max_streak, 5);
  EXPECT_EQ(c.pair_limits.max_total, 10);
  EXPECT_EQ(c.pair_limits.transfer_ttl, seconds(600));
}

TEST(Config, GivenValuesStay) {
  Config in;
  in.data_dir = "/srv/hub";
  in.pair_addr = "127.0.0.1:1";
  in.hd_warm_hold = milliseconds(-1);
  in.pair_limits.max_total = 3;
  Config c = ApplyDefaults(in);
  EXPECT_EQ(c.session_path, "/srv/hub/session.json");  // follows the given data directory
  EXPECT_EQ(c.pair_addr, "127.0.0.1:1");
  EXPECT_EQ(c.hd_warm_hold, milliseconds(-1));  // negative: off, kept
  EXPECT_EQ(c.pair_limits.max_total, 3);
  EXPECT_EQ(c.pair_limits.max_streak, 5);
}

}  // namespace
}  // namespace tavrel::worker
