// The clock check against chronyd, a real NTP server, in a network
// namespace of its own (chronyd -x: it never touches the machine's clock).
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "base/clock.h"
#include "testkit/netns.h"
#include "testkit/tempdir.h"
#include "worker/upkeep/sntp.h"
#include "worker/worker.h"
#include "worker/upkeep/upkeep.h"

namespace tavrel::worker {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class ChronyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    ns_ = std::make_unique<testkit::Netns>(testkit::UniqueName("wkn"));
    const auto conf = dir_ / "chrony.conf";
    std::ofstream(conf) << "local stratum 8\n"
                        << "allow 127.0.0.1\n"
                        << "bindaddress 127.0.0.1\n"
                        << "cmdport 0\n"
                        << "pidfile " << (dir_ / "chronyd.pid").string() << "\n"
                        << "driftfile " << (dir_ / "drift").string() << "\n";
    chrony_ = std::make_unique<testkit::Process>(
        *ns_, std::vector<std::string>{"chronyd", "-d", "-x", "-f", conf.string()}, (dir_ / "chrony.log").string());
  }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::Netns> ns_;
  std::unique_ptr<testkit::Process> chrony_;
};

TEST_F(ChronyTest, OffsetFromChronyIsNearZero) {
  ns_->Call([&] {
    std::optional<std::chrono::nanoseconds> offset;
    ASSERT_TRUE(testkit::WaitUntil([&] {
      try {
        offset = SntpOffset("127.0.0.1", 123, milliseconds(500), {});
        return true;
      } catch (const std::exception&) {
        return false;
      }
    })) << chrony_->Log();
    // The same machine's clock on both ends.
    EXPECT_LT(std::abs(std::chrono::duration_cast<milliseconds>(*offset).count()), 100);
  });
}

TEST_F(ChronyTest, TheWorkersClockCheckSaysSynced) {
  setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
  ns_->Call([&] {
    // chronyd answers once it has started; the check runs at the worker's start.
    ASSERT_TRUE(testkit::WaitUntil([&] {
      try {
        SntpOffset("127.0.0.1", 123, milliseconds(500), {});
        return true;
      } catch (const std::exception&) {
        return false;
      }
    })) << chrony_->Log();
    Config c;
    c.data_dir = dir_ / "data";
    c.pair_addr = "127.0.0.1:0";
    c.api_addr = "127.0.0.1:0";
    c.rtc.listen = ":0";
    c.ntp_server = "127.0.0.1";
    auto w = Worker::New(c);
    std::stop_source stop;
    auto run = std::async(std::launch::async, [&] { return w->Run(stop.get_token()); });
    EXPECT_TRUE(testkit::WaitUntil([&] { return w->upkeep().ClockSynced().has_value(); }));
    EXPECT_EQ(w->upkeep().ClockSynced(), std::optional<bool>(true));
    stop.request_stop();
    EXPECT_EQ(run.get(), RunEnd::kStopped);
  });
}

}  // namespace
}  // namespace tavrel::worker
