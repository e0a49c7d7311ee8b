// Home-network rules against real peers inside a network namespace of the
// test's own: one end of a veth pair, both ends inside it, holds private addresses and a public-looking
// documentation address (198.51.100.0/24), so no packet leaves the namespace.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "httpserver/lan.h"
#include "httpserver/listener.h"
#include "httpserver/mux.h"
#include "httpserver/reply.h"
#include "httpserver/server.h"
#include "testkit/certs.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace tavrel::httpserver {
namespace {

constexpr char kPrivate[] = "10.55.0.1";
constexpr char kOverlay[] = "100.64.1.7";
constexpr char kPublic[] = "198.51.100.1";

struct Refusal {
  bool remote_private, local_private;
  bool operator==(const Refusal&) const = default;
};

class HomeNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    ns_.Exec("ip link add d0 type veth peer name d1 && ip link set d0 up && ip link set d1 up");
    ns_.Exec(std::string("ip addr add ") + kPrivate + "/24 dev d0 && ip addr add " + kOverlay +
             "/32 dev d0 && ip addr add " + kPublic + "/24 dev d0");
    ns_.Exec("ip addr add fd00:55::1/64 dev d0 nodad && ip addr add fe80::55/64 dev d0 nodad");
  }

  // Serves a TLS listener bound inside the namespace.
  void Serve(bool allow_public, const std::string& address = ":0") {
    ns_.Call([&] {
      listener_ = Listen(address, allow_public, [this](bool remote_private, bool local_private) {
        std::lock_guard lock(mu_);
        refusals_.push_back({remote_private, local_private});
      });
    });
    port_ = listener_.Port();
    RouteTable routes = {
        {"GET", "/v1/status", [](ResponseWriter& w, Request&) { WriteJson(w, 200, json::Json{{"ok", true}}); }, 0}};
    ServerOptions options;
    options.tls = TlsOptions{cert_.cert_pem, cert_.key_pem, {}};
    server_ = std::make_unique<Server>(std::make_shared<Mux>(MuxOptions{.listener = "pair"}, routes), options);
    thread_ = std::thread([this] { server_->Serve(std::move(listener_)); });
  }

  void TearDown() override {
    if (server_) server_->Close();
    if (thread_.joinable()) thread_.join();
  }

  // curl from one address of the namespace to another.
  testkit::Result Get(std::string_view from, std::string_view to) {
    return testkit::Run(InNs({"curl", "-sk", "--max-time", "30", "--interface", std::string(from),
                                  "https://" + std::string(to) + ":" + std::to_string(port_) + "/v1/status"}));
  }

  std::vector<std::string> InNs(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns_.name()});
    return argv;
  }

  std::vector<Refusal> Refusals() {
    std::lock_guard lock(mu_);
    return refusals_;
  }

  testkit::Netns ns_{testkit::UniqueName("lan")};
  testkit::TempDir dir_;
  testkit::Cert cert_ = testkit::MakeCert(dir_.path(), "hub", "ec");
  Listener listener_;
  int port_ = 0;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Refusal> refusals_;
};

TEST_F(HomeNetwork, PeersOutsideTheHomeNetworkAreRefusedBeforeTls) {
  Serve(false);
  struct Case {
    std::string name, from, to;
    bool served;
    Refusal refusal;
  } cases[] = {
      {"private to private", kPrivate, kPrivate, true, {}},
      {"overlay VPN peer", kOverlay, kPrivate, true, {}},
      {"public peer", kPublic, kPrivate, false, {false, true}},
      {"public local address", kPrivate, kPublic, false, {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = Refusals().size();
    auto r = Get(c.from, c.to);
    if (c.served) {
      EXPECT_EQ(r.out, "{\"ok\":true}\n") << r.err;
      EXPECT_EQ(Refusals().size(), before);
    } else {
      EXPECT_NE(r.exit_code, 0);
      EXPECT_EQ(r.out, "");
      auto refusals = Refusals();
      ASSERT_EQ(refusals.size(), before + 1);
      EXPECT_EQ(refusals.back(), c.refusal);
    }
  }
  // The refused peer sees the connection end before any TLS byte.
  auto hello = testkit::Run(InNs({"openssl", "s_client", "-bind", std::string(kPublic) + ":0", "-connect",
                                      std::string(kPrivate) + ":" + std::to_string(port_)}),
                            "Q\n");
  EXPECT_NE(hello.out.find("SSL handshake has read 0 bytes"), std::string::npos) << hello.out << hello.err;
}

TEST_F(HomeNetwork, AllowPublicServesEveryPeer) {
  Serve(true);
  auto r = Get(kPublic, kPrivate);
  EXPECT_EQ(r.out, "{\"ok\":true}\n") << r.err;
  EXPECT_TRUE(Refusals().empty());
  ns_.Call([] {
    Listener l = Listen(std::string(kPublic) + ":0", true);
    EXPECT_EQ(l.Address(), std::string(kPublic) + ":" + std::to_string(l.Port()));
  });
}

TEST_F(HomeNetwork, LinkLocalAddressWithInterfaceIsServed) {
  Serve(false, "[fe80::55%d0]:0");
  auto r = testkit::Run(InNs({"curl", "-sk", "-g", "--max-time", "30",
                              "https://[fe80::55%25d0]:" + std::to_string(port_) + "/v1/status"}));
  EXPECT_EQ(r.out, "{\"ok\":true}\n") << r.err;
  EXPECT_TRUE(Refusals().empty());
  ns_.Call([] {
    Listener l = Listen("[fe80::55%d0]:0", false);
    EXPECT_EQ(l.Address(), "[fe80::55%d0]:" + std::to_string(l.Port()));
  });
}

TEST_F(HomeNetwork, LanIpsListIpv4FirstWithoutIpv6LinkLocal) {
  std::vector<std::string> ips;
  ns_.Call([&] {
    for (const auto& ip : LanIps()) ips.push_back(ip.to_string());
  });
  EXPECT_EQ(ips, (std::vector<std::string>{kPrivate, kOverlay, "fd00:55::1"}));
}

TEST_F(HomeNetwork, LanHostPortPrefersTheOutgoingInterface) {
  std::pair<std::string, bool> without_route, with_route;
  ns_.Call([&] { without_route = LanHostPort(8443); });
  // Without a default route the first home-network address stands in.
  EXPECT_EQ(without_route, std::make_pair(std::string(kPrivate) + ":8443", true));
  ns_.Exec(std::string("ip route add default dev d0 src ") + kOverlay);
  ns_.Call([&] { with_route = LanHostPort(8443); });
  EXPECT_EQ(with_route, std::make_pair(std::string(kOverlay) + ":8443", true));
}

TEST(HomeNetworkEmpty, LanHostPortWithoutNetworkFallsBackToLoopback) {
  testkit::Netns ns(testkit::UniqueName("bare"));
  std::pair<std::string, bool> result;
  std::vector<IpAddress> ips;
  ns.Call([&] {
    result = LanHostPort(8443);
    ips = LanIps();
  });
  EXPECT_EQ(result, std::make_pair(std::string("127.0.0.1:8443"), false));
  EXPECT_TRUE(ips.empty());
}

}  // namespace
}  // namespace tavrel::httpserver
