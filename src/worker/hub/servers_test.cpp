#include "worker/hub/servers.h"

#include <gtest/gtest.h>

#include "testkit/tempdir.h"
#include "worker/hub/config.h"

namespace tavrel::worker {
namespace {

// The servers alone: no store, no service of the hub.
class HubServersTest : public ::testing::Test {
 protected:
  Config Loopback() const {
    Config c;
    c.pair_addr = "127.0.0.1:0";
    c.api_addr = "127.0.0.1:0";
    return c;
  }

  testkit::TempDir dir_;
};

TEST_F(HubServersTest, BindsTheListenersAndRefusesATakenOrPublicAddress) {
  HubServers servers(Loopback());
  EXPECT_NE(servers.PairPort(), 0);
  EXPECT_NE(servers.ApiPort(), servers.PairPort());
  EXPECT_EQ(servers.ApiAddress(), "127.0.0.1:" + std::to_string(servers.ApiPort()));

  Config taken = Loopback();
  taken.api_addr = servers.ApiAddress();
  EXPECT_THROW(HubServers{taken}, std::exception);
  Config c = Loopback();
  c.api_addr = "8.8.8.8:8444";
  EXPECT_THROW(HubServers{c}, std::exception);
}

TEST_F(HubServersTest, ASecondHubFailsAtTheAdminSocket) {
  HubServers first(Loopback());
  first.ListenAdmin(dir_ / "data");
  HubServers second(Loopback());
  EXPECT_THROW(second.ListenAdmin(dir_ / "data"), std::exception);
  first.CloseListeners();
  EXPECT_NO_THROW(second.ListenAdmin(dir_ / "data"));
}

}  // namespace
}  // namespace tavrel::worker
