#include "portmap/probe.h"

#include <mutex>
#include <thread>

#include "portmap/errors.h"
#include "portmap/igd.h"
#include "portmap/natpmp.h"
#include "portmap/pcp.h"

namespace tavrel::portmap {
namespace {

using namespace std::chrono_literals;

// "yes" on success, "no" when the router does not speak it, else the text.
template <typename F>
std::string Support(F&& ask) {
  try {
    ask();
    return "yes";
  } catch (const std::exception& e) {
    return IsSentinel(e, kUnsupported) ? "no" : e.what();
  }
}

void Fill(ProbeHooks& h, const std::vector<std::string>& servers) {
  if (!h.gateway) h.gateway = DefaultGateway;
  if (!h.local_addr) h.local_addr = LocalAddrTowards;
  if (h.pmp_port == 0) h.pmp_port = 5351;
  if (h.ssdp_to.empty()) h.ssdp_to = "239.255.255.250:1900";
  if (!h.http) h.http = NewHttpClient(3s);
  if (!h.stun) {
    h.stun = [list = servers.empty() ? DefaultStunServers() : servers](const Ctx& ctx, Family f) {
      return ProbeStun(ctx, f, list);
    };
  }
  if (!h.count_ipv6) h.count_ipv6 = CountGlobalIPv6;
}

}  // namespace

json::OrderedJson ToJson(const ProbeResult& r) {
  json::OrderedJson j;
  const auto opt = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  const auto tri = [](const std::optional<bool>& b) { return b ? json::OrderedJson(*b) : json::OrderedJson(nullptr); };
  opt("gateway", r.gateway);
  opt("local_ipv4", r.local_ipv4);
  j["pcp"] = r.pcp;
  j["nat_pmp"] = r.nat_pmp;
  j["upnp"] = r.upnp;
  opt("wan_nat_pmp", r.wan_nat_pmp);
  opt("wan_upnp", r.wan_upnp);
  j["cgnat"] = tri(r.cgnat);
  j["double_nat"] = tri(r.double_nat);
  opt("stun_ipv4", r.stun_ipv4);
  opt("nat_mapping", r.nat_mapping);
  j["global_ipv6_addresses"] = r.global_ipv6_addresses;
  opt("stun_ipv6", r.stun_ipv6);
  if (!r.errors.empty()) j["errors"] = r.errors;
  return j;
}

ProbeResult Probe(const Ctx& ctx, const std::vector<std::string>& stun_servers, ProbeHooks h) {
  Fill(h, stun_servers);
  ProbeResult r;
  std::mutex mu;  // guards r.errors and the fields the STUN tasks write
  const auto add_error = [&](const std::string& e) {
    std::lock_guard lock(mu);
    r.errors.push_back(e);
  };

  // The tasks watch the caller's ctx only; they end within its bounds.
  std::optional<Endpoint> stun4;
  std::jthread v4([&] {
    try {
      const StunResult s = h.stun(ctx, Family::kV4);
      std::lock_guard lock(mu);
      stun4 = s.reflexive;
      r.stun_ipv4 = ToString(s.reflexive);
      r.nat_mapping = s.mapping;
    } catch (const std::exception& e) {
      add_error(std::string("stun ipv4: ") + e.what());
    }
  });
  std::jthread v6([&] {
    const int n = h.count_ipv6();
    {
      std::lock_guard lock(mu);
      r.global_ipv6_addresses = n;
    }
    if (n == 0) return;
    try {
      const StunResult s = h.stun(ctx, Family::kV6);
      std::lock_guard lock(mu);
      r.stun_ipv6 = ToString(s.reflexive);
    } catch (const std::exception& e) {
      add_error(std::string("stun ipv6: ") + e.what());
    }
  });
  const auto finish = [&] {
    v4.join();
    v6.join();
    return r;
  };

  Address gw;
  Address local;
  try {
    gw = h.gateway();
  } catch (const std::exception& e) {
    add_error(std::string("gateway: ") + e.what());
    return finish();
  }
  try {
    local = h.local_addr(gw);
  } catch (const std::exception& e) {
    add_error(std::string("local address: ") + e.what());
    return finish();
  }
  r.gateway = gw.to_string();
  r.local_ipv4 = local.to_string();

  r.pcp = Support([&] { PcpAnnounce(ctx, gw, h.pmp_port, local); });
  r.nat_pmp = Support([&] { r.wan_nat_pmp = NatpmpExternalAddress(ctx, gw, h.pmp_port).to_string(); });
  std::optional<Igd> igd;
  r.upnp = Support([&] { igd = DiscoverIgd(ctx, *h.http, local, gw, h.ssdp_to); });
  if (igd) {
    r.upnp = igd->version() == 2 ? "upnp-igd2" : "upnp-igd1";
    try {
      r.wan_upnp = igd->ExternalIP(ctx, *h.http).to_string();
    } catch (const std::exception& e) {
      add_error(std::string("upnp external address: ") + e.what());
    }
  }
  finish();

  const std::string& wan = !r.wan_nat_pmp.empty() ? r.wan_nat_pmp : r.wan_upnp;
  if (const auto ext = ParseIp(wan)) {
    r.cgnat = IsCgnat(*ext);
    r.double_nat = !IsPublic(*ext) || (stun4 && Unmap(stun4->address) != *ext);
  }
  return r;
}

}  // namespace tavrel::portmap
