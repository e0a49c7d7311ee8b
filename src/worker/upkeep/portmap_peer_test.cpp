// The worker's port mapping against a real router: miniupnpd with nftables
// NAT and coturn as STUN servers, in namespaces of their own.
#include <signal.h>

#include <gtest/gtest.h>

#include <thread>

#include "portmap/mapper.h"
#include "testkit/router_lab.h"
#include "testkit/tempdir.h"
#include "worker/hub/api_testing.h"
#include "worker/hub/serve_testing.h"
#include "worker/liveview/live_view.h"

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

  // The router swallows everything the LAN sends it or through it, name
  // look-ups included.
  void SilenceRouter() {
    lab_->router().Exec(
        "nft add table inet silent; "
        "nft add chain inet silent in '{ type filter hook input priority -200; policy drop; }'; "
        "nft add chain inet silent through '{ type filter hook forward priority -200; policy drop; }'");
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
        t.worker_->liveview().CloseLiveSessions("closed");
      },
      [&](CameraApiTest&) {
        EXPECT_EQ(lab_->NatRules().find(testkit::RouterLab::kLan), std::string::npos) << lab_->NatRules();
      });
}

TEST_F(PortmapPeerTest, ASilentRouterDoesNotHoldTheWorkersEnd) {
  SilenceRouter();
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

// Serve with its defaults (port mapping, STUN and the clock check by name)
// behind a router that answers nothing: a stop at any moment of the
// start-up (0 to 1000 ms after it listens) ends it cleanly and within its
// bound.
TEST_F(PortmapPeerTest, SigtermWhileStartUpTasksWaitOnASilentRouterEndsServeCleanly) {
  SilenceRouter();
  testkit::TempDir dir;
  int n = 0;
  for (int after_ms : {0, 100, 500, 1000}) {
    auto hub = StartServe(lab_->lan(), dir.path(), ++n);
    ASSERT_TRUE(testkit::WaitUntil([&] { return hub->Log().find("worker listening") != std::string::npos; }))
        << hub->Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
    // Within the worker's shutdown grace: no start-up task may hold it
    // (the clock check's name look-up waited out the resolver's time-out).
    EXPECT_EQ(hub->Signal(SIGTERM, std::chrono::seconds(3)), 0) << after_ms << " ms\n" << hub->Log();
    const std::string log = hub->Log();
    EXPECT_EQ(log.find("did not stop"), std::string::npos) << after_ms << " ms\n" << log;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(hub->Log(), log) << after_ms << " ms: written after the exit";
  }
}

}  // namespace
}  // namespace tavrel::worker
