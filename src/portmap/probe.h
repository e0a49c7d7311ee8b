// The one-shot network check: STUN over IPv4 and IPv6, the default gateway
// and local address, which mapping protocols the router speaks, its
// external address, carrier-grade NAT and double NAT.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "portmap/addr.h"
#include "portmap/context.h"
#include "portmap/http_client.h"
#include "portmap/stun_probe.h"

namespace tavrel::portmap {

struct ProbeResult {
  std::string gateway;
  std::string local_ipv4;
  std::string pcp;      // "yes", "no" or the error text
  std::string nat_pmp;  // "yes", "no" or the error text
  std::string upnp;     // "upnp-igd1", "upnp-igd2", "no" or the error text
  std::string wan_nat_pmp;
  std::string wan_upnp;
  std::optional<bool> cgnat;
  std::optional<bool> double_nat;
  std::string stun_ipv4;
  std::string nat_mapping;
  int global_ipv6_addresses = 0;
  std::string stun_ipv6;
  std::vector<std::string> errors;  // each prefixed with the step
};

// The report as `netcheck` prints it, keys in their fixed order.
json::OrderedJson ToJson(const ProbeResult& r);

// Seams for tests; left empty they take the real thing.
struct ProbeHooks {
  std::function<Address()> gateway;                    // DefaultGateway
  std::function<Address(const Address&)> local_addr;   // LocalAddrTowards
  uint16_t pmp_port = 0;                               // 5351
  std::string ssdp_to;                                 // "239.255.255.250:1900"
  std::shared_ptr<HttpClient> http;                    // 3 s per request, no redirects
  std::function<StunResult(const Ctx&, Family)> stun;  // ProbeStun over the servers
  std::function<int()> count_ipv6;                     // CountGlobalIPv6
};

// Never fails as a whole: every failure is a value or an entry of errors.
// `stun_servers` empty means DefaultStunServers(). Bounded by ctx.
ProbeResult Probe(const Ctx& ctx, const std::vector<std::string>& stun_servers, ProbeHooks hooks = {});

}  // namespace tavrel::portmap
