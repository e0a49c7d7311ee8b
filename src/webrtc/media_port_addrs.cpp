#include "webrtc/media_port_addrs.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/ip.h"

namespace tavrel::webrtc {
namespace {

constexpr std::array<std::string_view, 16> kExcludedPrefixes = {
    "utun", "awdl", "llw", "anpi", "ap", "bridge", "gif", "stf",
    "ipsec", "ppp", "tun", "tap", "docker", "veth", "zt", "tailscale"};

bool IsUsable(const TransportAddress& a) {
  if (!a.v6) {
    if (a.ip[0] == 169 && a.ip[1] == 254) return false;  // link-local
    if (a.ip[0] >= 224 && a.ip[0] <= 239) return false;  // multicast
    return !(a.ip[0] == 0 && a.ip[1] == 0 && a.ip[2] == 0 && a.ip[3] == 0);
  }
  if (a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if (a.ip[0] == 0xff) return false;
  for (uint8_t b : a.ip) {
    if (b) return true;
  }
  return false;
}

TransportAddress FromIp(const base::IpAddress& address) {
  TransportAddress t;
  const base::IpAddress ip = base::Unmap(address);
  if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), t.ip.begin());
  } else {
    const auto bytes = ip.to_v6().to_bytes();
    std::copy(bytes.begin(), bytes.end(), t.ip.begin());
    t.v6 = true;
  }
  return t;
}

bool InPrivate172(const TransportAddress& a) { return !a.v6 && a.ip[0] == 172 && (a.ip[1] & 0xf0) == 16; }

bool IsGlobalUnicastV6(const TransportAddress& a) {
  if (!IsUsable(a) || a.IsLoopback()) return false;
  return (a.ip[0] & 0xfe) != 0xfc;  // not fc00::/7
}

}  // namespace

bool ExcludedInterface(std::string_view name) {
  for (auto p : kExcludedPrefixes) {
    if (name.starts_with(p)) return true;
  }
  return false;
}

std::vector<TransportAddress> PickAddrs(std::span<const TransportAddress> addrs) {
  std::vector<TransportAddress> out;
  int v6 = 0;
  for (const auto& a : addrs) {
    if (!a.v6 || a.IsLoopback()) {
      out.push_back(a);
    } else if (IsGlobalUnicastV6(a) && v6 < 2) {
      out.push_back(a);
      ++v6;
    }
  }
  return out;
}

std::vector<TransportAddress> InterfaceAddrs() {
  // The system lists addresses, not interfaces; group them by name keeping
  // the first-seen order.
  std::vector<std::pair<std::string, std::vector<TransportAddress>>> interfaces;
  for (const base::InterfaceAddr& i : base::InterfaceAddrs()) {
    if (!i.up || (!i.loopback && ExcludedInterface(i.name))) continue;
    auto it = std::find_if(interfaces.begin(), interfaces.end(), [&](const auto& e) { return e.first == i.name; });
    if (it == interfaces.end()) {
      interfaces.push_back({i.name, {}});
      it = interfaces.end() - 1;
    }
    it->second.push_back(FromIp(i.address));
  }
  std::vector<TransportAddress> out;
  for (const auto& [name, addrs] : interfaces) {
    for (const auto& a : PickAddrs(addrs)) out.push_back(a);
  }
  return out;
}

AddrFilter::AddrFilter(std::span<const TransportAddress> addrs) {
  for (const auto& a : addrs) {
    if (IsUsable(a) && !a.IsLoopback() && !InPrivate172(a)) skip_private_172_ = true;
  }
}

bool AddrFilter::operator()(const TransportAddress& a) const {
  return IsUsable(a) && !(skip_private_172_ && InPrivate172(a));
}

std::vector<TransportAddress> ServedAddrs(std::span<const TransportAddress> addrs, const AddrFilter& filter,
                                          bool include_loopback) {
  std::vector<TransportAddress> out;
  for (const auto& a : addrs) {
    if (filter(a) && (include_loopback || !a.IsLoopback())) out.push_back(a);
  }
  return out;
}

}  // namespace tavrel::webrtc
