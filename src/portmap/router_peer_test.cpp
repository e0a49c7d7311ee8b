// Real routers: miniupnpd (UPnP IGD, NAT-PMP, PCP) with nftables NAT in a
// "router" namespace between a "LAN" and a "WAN" namespace, and coturn as
// two STUN servers on the WAN side. The namespaces have no link to the host;
// the WAN side uses a routable-looking prefix because miniupnpd refuses to
// map behind reserved external addresses.
#include <gtest/gtest.h>

#include <memory>

#include "base/clock.h"
#include "portmap/addr.h"
#include "portmap/errors.h"
#include "portmap/http_client.h"
#include "portmap/igd.h"
#include "portmap/mapper.h"
#include "portmap/natpmp.h"
#include "portmap/pcp.h"
#include "portmap/probe.h"
#include "portmap/stun_probe.h"
#include "testkit/netns.h"
#include "testkit/router_lab.h"
#include "testkit/tempdir.h"

namespace tavrel::portmap {
namespace {

using namespace std::chrono_literals;
using testkit::Netns;

const char* kWan = testkit::RouterLab::kWan;
const std::vector<std::string>& kStunServers = testkit::RouterLab::StunServers();

class RouterPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    lab_ = std::make_unique<testkit::RouterLab>();
    lan_ = &lab_->lan();
    router_ = &lab_->router();
    wan_ = &lab_->wan();
  }

  void TearDown() override { lab_.reset(); }

  void SetNat(bool random) { lab_->SetNat(random); }
  void StartRouter(bool igd_v1 = false) { lab_->StartRouter(igd_v1); }
  void StartStun() { lab_->StartStun(); }
  std::string NatRules() { return lab_->NatRules(); }

  Ctx Bounded() { return Ctx::In(20s); }

  std::unique_ptr<testkit::RouterLab> lab_;
  Netns *lan_ = nullptr, *router_ = nullptr, *wan_ = nullptr;
};

TEST_F(RouterPeerTest, GatewayAndLocalAddressFromTheKernel) {
  lan_->Call([] {
    const Address gw = DefaultGateway();
    EXPECT_EQ(gw.to_string(), "192.168.77.1");
    EXPECT_EQ(LocalAddrTowards(gw).to_string(), "192.168.77.2");
  });
}

TEST_F(RouterPeerTest, UpnpDiscoversMapsAndRemoves) {
  StartRouter();
  lan_->Call([&] {
    auto http = NewHttpClient(3s);
    const Address gw = DefaultGateway();
    const Address local = LocalAddrTowards(gw);
    const Igd igd = DiscoverIgd(Bounded(), *http, local, gw, "239.255.255.250:1900");
    EXPECT_EQ(igd.service_type, "urn:schemas-upnp-org:service:WANIPConnection:2");
    EXPECT_EQ(igd.host, gw);
    EXPECT_EQ(igd.ExternalIP(Bounded(), *http).to_string(), kWan);

    const UpnpLease lease = igd.Add(Bounded(), *http, "udp", local, 8555, 8555, 3600, "Tavrelon");
    EXPECT_EQ(lease.port, 8555);
    EXPECT_TRUE(igd.Ours(Bounded(), *http, "udp", local, 8555, 8555));
    EXPECT_FALSE(igd.Ours(Bounded(), *http, "udp", local, 9000, 8555));
    EXPECT_NE(NatRules().find("192.168.77.2"), std::string::npos);

    igd.Remove(Bounded(), *http, "udp", lease.port);
    EXPECT_FALSE(igd.Ours(Bounded(), *http, "udp", local, 8555, 8555));
    // Deleting what is already gone counts as done.
    EXPECT_NO_THROW(igd.Remove(Bounded(), *http, "udp", lease.port));
  });
}

TEST_F(RouterPeerTest, UpnpV1ConflictMovesToTheNextPortAndTakesOverOwnEntry) {
  StartRouter(/*igd_v1=*/true);
  lan_->Call([&] {
    auto http = NewHttpClient(3s);
    const Address gw = DefaultGateway();
    const Address local = LocalAddrTowards(gw);
    const Igd igd = DiscoverIgd(Bounded(), *http, local, gw, "239.255.255.250:1900");
    EXPECT_EQ(igd.version(), 1);
    // Another machine holds 8555, so ours moves on to 8556.
    const Address other = *ParseIp("192.168.77.3");
    ASSERT_EQ(igd.Add(Bounded(), *http, "tcp", other, 8555, 8555, 3600, "other").port, 8555);
    EXPECT_EQ(igd.Add(Bounded(), *http, "tcp", local, 8555, 8555, 3600, "Tavrelon").port, 8556);
    // Our own older entry keeps its port.
    EXPECT_EQ(igd.Add(Bounded(), *http, "tcp", local, 8555, 8556, 3600, "Tavrelon").port, 8556);
  });
}

TEST_F(RouterPeerTest, NatpmpAndPcpMappings) {
  StartRouter();
  lan_->Call([&] {
    const Address gw = DefaultGateway();
    const Address local = LocalAddrTowards(gw);
    EXPECT_EQ(NatpmpExternalAddress(Bounded(), gw, 5351).to_string(), kWan);
    const NatpmpMapping pmp = NatpmpMap(Bounded(), gw, 5351, "udp", 8555, 8555, 600);
    EXPECT_EQ(pmp.external_port, 8555);
    EXPECT_GT(pmp.lifetime_s, 0u);
    EXPECT_NE(NatRules().find("192.168.77.2"), std::string::npos);
    NatpmpMap(Bounded(), gw, 5351, "udp", 8555, 0, 0);

    EXPECT_NO_THROW(PcpAnnounce(Bounded(), gw, 5351, local));
    PcpNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const PcpMapping pcp = PcpMapCall(Bounded(), gw, 5351, local, nonce, "tcp", 8555, 8555, 600);
    EXPECT_EQ(pcp.external.to_string(), kWan);
    EXPECT_EQ(pcp.external_port, 8555);
    EXPECT_GT(pcp.lifetime_s, 0u);
    PcpMapCall(Bounded(), gw, 5351, local, nonce, "tcp", 8555, 0, 0);
  });
}

TEST_F(RouterPeerTest, NoRouterMeansUnsupported) {
  lan_->Call([&] {
    const Address gw = DefaultGateway();
    try {
      NatpmpExternalAddress(Bounded(), gw, 5351);
      FAIL() << "no router runs";
    } catch (const Error& e) {
      EXPECT_TRUE(e.Is(kUnsupported)) << e.what();
    }
  });
}

TEST_F(RouterPeerTest, StunMappingFollowsTheNatRule) {
  StartStun();
  lan_->Call([&] {
    const StunResult ei = ProbeStun(Bounded(), Family::kV4, kStunServers);
    EXPECT_EQ(ei.reflexive.address.to_string(), kWan);
    EXPECT_EQ(ei.mapping, "endpoint_independent");
  });
  SetNat(/*random=*/true);
  lan_->Call([&] {
    const StunResult ad = ProbeStun(Bounded(), Family::kV4, kStunServers);
    EXPECT_EQ(ad.reflexive.address.to_string(), kWan);
    EXPECT_EQ(ad.mapping, "address_dependent");
  });
}

TEST_F(RouterPeerTest, MapperMapsPublishesAndReleases) {
  StartRouter();
  StartStun();
  base::FakeClock clock;
  Config cfg;
  cfg.port = 8555;
  cfg.stun_servers = kStunServers;
  cfg.clock = &clock;
  cfg.ipv6 = [] { return false; };
  Mapper mapper(cfg);
  lan_->Call([&] {
    EXPECT_EQ(mapper.Cycle(Bounded()), 10min);  // 2 h lease: renewal after 20 min, cycles every 10
    Report r = mapper.GetReport();
    EXPECT_EQ(MappingStateName(r.upnp.state), "mapped");
    EXPECT_EQ(r.upnp.protocol, "pcp");
    EXPECT_EQ(r.upnp.external_ip, kWan);
    EXPECT_EQ(r.upnp.transports, (std::vector<std::string>{"udp", "tcp"}));
    EXPECT_EQ(r.stun_reflexive, kWan);
    EXPECT_EQ(r.nat_mapping, "endpoint_independent");
    EXPECT_EQ(r.cgnat, false);
    EXPECT_EQ(r.double_nat, false);
    EXPECT_EQ(r.advertised, (std::vector<std::string>{"udp 198.51.101.1:8555", "tcp 198.51.101.1:8555"}));
    ASSERT_EQ(mapper.Candidates().size(), 2u);
    EXPECT_EQ(mapper.Candidates()[0].local, (Endpoint{*ParseIp("192.168.77.2"), 8555}));
    EXPECT_NE(NatRules().find("192.168.77.2"), std::string::npos);

    mapper.Release();
    EXPECT_EQ(MappingStateName(mapper.GetReport().upnp.state), "off");
    EXPECT_TRUE(mapper.Candidates().empty());
    EXPECT_EQ(NatRules().find("192.168.77.2"), std::string::npos);
  });
}

TEST_F(RouterPeerTest, ProbeReportsTheRouter) {
  StartRouter();
  StartStun();
  lan_->Call([&] {
    const ProbeResult r = Probe(Bounded(), kStunServers);
    EXPECT_EQ(r.gateway, "192.168.77.1");
    EXPECT_EQ(r.local_ipv4, "192.168.77.2");
    EXPECT_EQ(r.pcp, "yes");
    EXPECT_EQ(r.nat_pmp, "yes");
    EXPECT_EQ(r.upnp, "upnp-igd2");
    EXPECT_EQ(r.wan_nat_pmp, kWan);
    EXPECT_EQ(r.wan_upnp, kWan);
    EXPECT_EQ(r.cgnat, false);
    EXPECT_EQ(r.double_nat, false);
    EXPECT_TRUE(r.stun_ipv4.starts_with(std::string(kWan) + ":")) << r.stun_ipv4;
    EXPECT_EQ(r.nat_mapping, "endpoint_independent");
    EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  });
}

}  // namespace
}  // namespace tavrel::portmap
