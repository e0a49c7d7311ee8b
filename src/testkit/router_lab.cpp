#include "testkit/router_lab.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tavrel::testkit {

const std::vector<std::string>& RouterLab::StunServers() {
  static const std::vector<std::string> servers = {"198.51.101.2:3478", "198.51.101.3:3478"};
  return servers;
}

RouterLab::RouterLab() : dir_(tmp_.path()) {
  lan_ = std::make_unique<Netns>(UniqueName("pl"));
  router_ = std::make_unique<Netns>(UniqueName("pr"));
  wan_ = std::make_unique<Netns>(UniqueName("pw"));
  lan_if_ = UniqueName("la");
  ext_if_ = UniqueName("we");
  Link(*lan_, lan_if_, std::string(kLan) + "/24", *router_, UniqueName("lb"), "192.168.77.1/24");
  Link(*router_, ext_if_, std::string(kWan) + "/24", *wan_, UniqueName("wb"), "198.51.101.2/24");
  wan_->Exec("ip addr add 198.51.101.3/24 dev $(ip -o link show type veth | cut -d: -f2 | cut -d@ -f1)");
  lan_->Exec("ip route add default via 192.168.77.1");
  router_->Exec("sysctl -qw net.ipv4.ip_forward=1");
  SetNat(false);
}

RouterLab::~RouterLab() {
  coturn_.reset();
  miniupnpd_.reset();
  wan_.reset();
  router_.reset();
  lan_.reset();
}

void RouterLab::SetNat(bool random) {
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

void RouterLab::StartRouter(bool igd_v1) {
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
  miniupnpd_ = std::make_unique<Process>(
      *router_,
      std::vector<std::string>{"miniupnpd", "-d", "-f", (dir_ / "miniupnpd.conf").string(), "-P",
                               (dir_ / "miniupnpd.pid").string()},
      (dir_ / "miniupnpd.log").string());
  ASSERT_TRUE(WaitUntil([&] {
    const auto log = miniupnpd_->Log();
    return log.find("HTTP listening") != std::string::npos && log.find("Listening for NAT-PMP/PCP") != std::string::npos;
  })) << miniupnpd_->Log();
}

void RouterLab::StartStun() {
  coturn_ = std::make_unique<Process>(
      *wan_,
      std::vector<std::string>{"turnserver", "-n", "--stun-only", "--no-cli", "--no-tls", "--no-dtls",
                               "--listening-ip", "198.51.101.2", "--listening-ip", "198.51.101.3",
                               "--listening-port", "3478", "--log-file", "stdout", "--userdb",
                               (dir_ / "turndb").string(), "--pidfile", (dir_ / "turn.pid").string()},
      (dir_ / "coturn.log").string());
  ASSERT_TRUE(WaitUntil([&] {
    const auto sockets = wan_->Exec("ss -Hlun");
    return sockets.find("198.51.101.2:3478") != std::string::npos &&
           sockets.find("198.51.101.3:3478") != std::string::npos;
  })) << coturn_->Log();
}

std::string RouterLab::NatRules() { return router_->Exec("nft list table inet tvnat"); }

}  // namespace tavrel::testkit
