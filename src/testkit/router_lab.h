// A home router for tests: miniupnpd (UPnP IGD, NAT-PMP, PCP) with nftables
// NAT in a "router" namespace between a "LAN" namespace (192.168.77.2,
// gateway .1) and a "WAN" namespace, where coturn can run as two STUN
// servers. The namespaces have no link to the host; the WAN side uses a
// routable-looking prefix because miniupnpd refuses to map behind reserved
// external addresses.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace tavrel::testkit {

class RouterLab {
 public:
  static constexpr char kWan[] = "198.51.101.1";   // the router's external address
  static constexpr char kLan[] = "192.168.77.2";   // the machine on the LAN
  static const std::vector<std::string>& StunServers();  // the two coturn addresses

  RouterLab();
  ~RouterLab();

  // Masquerading towards the WAN; `random` gives each flow its own port, so
  // the NAT's mapping depends on the destination.
  void SetNat(bool random);
  // A v1 router in open mode also maps for other machines of the LAN.
  void StartRouter(bool igd_v1 = false);
  void StartStun();
  // The router's NAT rules, to see what a mapping did.
  std::string NatRules();

  Netns& lan() { return *lan_; }
  Netns& router() { return *router_; }
  Netns& wan() { return *wan_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  TempDir tmp_;
  std::filesystem::path dir_;
  std::unique_ptr<Netns> lan_, router_, wan_;
  std::string lan_if_, ext_if_;
  std::unique_ptr<Process> miniupnpd_, coturn_;
};

}  // namespace tavrel::testkit
