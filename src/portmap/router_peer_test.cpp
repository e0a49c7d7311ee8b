// Real routers: miniupnpd (UPnP IGD, NAT-PMP, PCP) with nftables NAT in a
// "router" namespace between a "LAN" and a "WAN" namespace, and coturn as
// two STUN servers on the WAN side. The namespaces have no link to the host;
// the WAN side uses a routable-looking prefix because miniupnpd refuses to
// map behind reserved external addresses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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
#include "testkit/tempdir.h"

namespace tavrel::portmap {
namespace {

using namespace std::chrono_literals;
using testkit::Netns;

const char* kWan = "198.51.101.1";
const std::vector<std::string> kStunServers = {"198.51.101.2:3478", "198.51.101.3:3478"};

class RouterPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    tmp_ = std::make_unique<testkit::TempDir>();
    dir_ = tmp_->path();
    lan_ = std::make_unique<Netns>(testkit::UniqueName("pl"));
    router_ = std::make_unique<Netns>(testkit::UniqueName("pr"));
    wan_ = std::make_unique<Netns>(testkit::UniqueName("pw"));
    lan_if_ = testkit::UniqueName("la");
    ext_if_ = testkit::UniqueName("we");
    testkit::Link(*lan_, lan_if_, "192.168.77.2/24", *router_, testkit::UniqueName("lb"), "192.168.77.1/24");
    testkit::Link(*router_, ext_if_, std::string(kWan) + "/24", *wan_, testkit::UniqueName("wb"), "198.51.101.2/24");
    wan_->Exec("ip addr add 198.51.101.3/24 dev $(ip -o link show type veth | cut -d: -f2 | cut -d@ -f1)");
    lan_->Exec("ip route add default via 192.168.77.1");
    router_->Exec("sysctl -qw net.ipv4.ip_forward=1");
    SetNat(false);
  }

  void TearDown() override {
    coturn_.reset();
    miniupnpd_.reset();
    wan_.reset();
    router_.reset();
    lan_.reset();
    tmp_.reset();
  }

  // Masquerading towards the WAN; `random` gives each flow its own port, so
  // the NAT's mapping depends on the destination.
  void SetNat(bool random) {
    router_->Exec("nft delete table inet tvnat 2>/dev/null; nft delete table inet tvfilter 2>/dev/null; true");
    const std::string rules =
        "table inet tvnat {\n"
        "  chain mu_pre {\n  }\n"
        "  chain mu_post {\n  }\n"
        "  chain prerouting {\n    type nat hook prerouting priority -100; policy accept;\n    jump mu_pre\n  }\n"
        "  chain postrouting {\n    type nat hook postrouting priority 100; policy accept;\n    jump mu_post\n"
        "    oifname \"" + ext_if_ + "\" masquerade" + (random ? " random" : "") + "\n  }\n"
        "}\n"
        "table inet tvfilter {\n"
        "  chain mu_fwd {\n  }\n"
        "  chain forward {\n    type filter hook forward priority 0; policy accept;\n    jump mu_fwd\n  }\n"
        "}\n";
    std::ofstream(dir_ / "nat.nft") << rules;
    router_->Exec("nft -f " + (dir_ / "nat.nft").string());
  }

  // A v1 router in open mode also maps for other machines of the LAN.
  void StartRouter(bool igd_v1 = false) {
    std::ofstream(dir_ / "miniupnpd.conf")
        << "ext_ifname=" << ext_if_ << "\n"
        << "listening_ip=192.168.77.1/24\n"
        << "enable_natpmp=yes\nenable_upnp=yes\nsystem_uptime=no\n"
        << "secure_mode=" << (igd_v1 ? "no" : "yes") << "\n"
        << "force_igd_desc_v1=" << (igd_v1 ? "yes" : "no") << "\n"
        << "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
        << "upnp_table_name=tvfilter\nupnp_nat_table_name=tvnat\nupnp_forward_chain=mu_fwd\n"
        << "upnp_nat_chain=mu_pre\nupnp_nat_postrouting_chain=mu_post\n"
        << "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    miniupnpd_ = std::make_unique<testkit::Process>(
        *router_,
        std::vector<std::string>{"miniupnpd", "-d", "-f", (dir_ / "miniupnpd.conf").string(), "-P",
                                 (dir_ / "miniupnpd.pid").string()},
        (dir_ / "miniupnpd.log").string());
    ASSERT_TRUE(testkit::WaitUntil([&] {
      const auto log = miniupnpd_->Log();
      return log.find("HTTP listening") != std::string::npos &&
             log.find("Listening for NAT-PMP/PCP") != std::string::npos;
    })) << miniupnpd_->Log();
  }

  void StartStun() {
    coturn_ = std::make_unique<testkit::Process>(
        *wan_,
        std::vector<std::string>{"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                                 "--listening-ip", "198.51.101.2", "--listening-ip", "198.51.101.3",
                                 "--listening-port", "3478", "--log-file", "stdout", "--userdb",
                                 (dir_ / "turndb").string(), "--pidfile", (dir_ / "turn.pid").string()},
        (dir_ / "coturn.log").string());
    ASSERT_TRUE(testkit::WaitUntil([&] {
      const auto sockets = wan_->Exec("ss -Hlun");
      return sockets.find("198.51.101.2:3478") != std::string::npos &&
             sockets.find("198.51.101.3:3478") != std::string::npos;
    })) << coturn_->Log();
  }

  // The router's NAT rules, to see what a mapping did.
  std::string NatRules() { return router_->Exec("nft list table inet tvnat"); }

  Ctx Bounded() { return Ctx::In(20s); }

  std::unique_ptr<testkit::TempDir> tmp_;
  std::filesystem::path dir_;
  std::unique_ptr<Netns> lan_, router_, wan_;
  std::string lan_if_, ext_if_;
  std::unique_ptr<testkit::Process> miniupnpd_, coturn_;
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
