// The worker's port mapping against a real router: miniupnpd with nftables
// NAT and coturn as STUN servers, in namespaces of their own.
#include <gtest/gtest.h>

#include <thread>

#include "testkit/router_lab.h"
#include "worker/hub/api_testing.h"

namespace tavrel::worker {
namespace {

class PortmapPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    lab_ = std::make_unique<testkit::RouterLab>();
  }

  // Runs a worker with port mapping on the LAN machine; body gets its API
  // while Run serves, and runs again once Run has returned.
  void WithWorker(const std::function<void(CameraApiTest&)>& running,
                  const std::function<void(CameraApiTest&)>& after = nullptr) {
    struct Fixture : CameraApiTest {
      void TestBody() override {}
      void Configure(Config& c) override {
        c.port_mapping = true;
        c.rtc.listen = ":8555";
        c.portmap_test = [](portmap::Config& m) { m.stun_servers = testkit::RouterLab::StunServers(); };
      }
    };
    lab_->lan().Call([&] {
      Fixture f;
      f.SetUp();
      std::atomic<bool> ended = false;
      std::jthread run([&](std::stop_token stop) {
        f.worker_->Run(stop);
        ended = true;
      });
      running(f);
      run.request_stop();
      EXPECT_TRUE(testkit::WaitUntil([&] { return ended.load(); })) << "Run did not return";
      run.join();
      if (after) after(f);
    });
  }

  json::Json Connectivity(CameraApiTest& t) { return t.Call("GET", "/v1/status").body["connectivity"]; }

  std::unique_ptr<testkit::RouterLab> lab_;
};

TEST_F(PortmapPeerTest, MapsTheMediaPortAndRemovesTheMappingAtClose) {
  lab_->StartRouter();
  lab_->StartStun();
  WithWorker(
      [&](CameraApiTest& t) {
        json::Json c;
        ASSERT_TRUE(testkit::WaitUntil([&] {
          c = Connectivity(t);
          return c["upnp"]["state"] == "mapped" && c.contains("checked_at");
        })) << c.dump();
        EXPECT_EQ(c["upnp"]["external_ip"], testkit::RouterLab::kWan);
        EXPECT_EQ(c["upnp"]["port"], 8555);
        EXPECT_EQ(c["stun_reflexive"], testkit::RouterLab::kWan);
        EXPECT_EQ(c["cgnat"], false);
        EXPECT_EQ(c["media_ipv6"], false);
        EXPECT_EQ(c["advertised"], json::Json::array({std::string("udp ") + testkit::RouterLab::kWan + ":8555",
                                                      std::string("tcp ") + testkit::RouterLab::kWan + ":8555"}))
            << c.dump();
        EXPECT_NE(lab_->NatRules().find(testkit::RouterLab::kLan), std::string::npos);
        // A viewer's answer offers the router's public address for the port.
        const ApiReply r = t.Call("POST", "/v1/live/sessions",
                                  json::Json({{"sdp", Offer(1)}, {"tracks", json::Json::array()}}).dump());
        ASSERT_EQ(r.status, 201) << r.text;
        const std::string answer = r.body.value("sdp", "");
        EXPECT_NE(answer.find(std::string(testkit::RouterLab::kWan) + " 8555 typ srflx raddr "), std::string::npos)
            << answer;
        t.worker_->CloseLiveSessions("closed");
      },
      [&](CameraApiTest&) {
        EXPECT_EQ(lab_->NatRules().find(testkit::RouterLab::kLan), std::string::npos) << lab_->NatRules();
      });
}

TEST_F(PortmapPeerTest, ASilentRouterDoesNotHoldTheWorkersEnd) {
  // The router swallows everything the LAN sends it.
  lab_->router().Exec("nft add table inet silent; nft add chain inet silent in "
                      "'{ type filter hook input priority -200; policy drop; }'");
  WithWorker([&](CameraApiTest& t) {
    json::Json c;
    // A mapper runs, waiting for the router's answer when the run ends.
    ASSERT_TRUE(testkit::WaitUntil([&] {
      c = Connectivity(t);
      return c["upnp"]["state"] == "probing";
    })) << c.dump();
    EXPECT_EQ(c["cgnat"], nullptr);
    EXPECT_EQ(c["stun_reflexive"], nullptr);
  });
}

}  // namespace
}  // namespace tavrel::worker
