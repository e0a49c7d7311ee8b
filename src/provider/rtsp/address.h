// Which addresses the provider may reach. Camera addresses are outside
// input: a host is resolved once, checked, and the checked address is the
// one connected to, so a name cannot point elsewhere between check and use.
//
// Always refused (even when public addresses are allowed): loopback,
// link-local (the cloud metadata address among them), unspecified and
// multicast addresses, and this machine's own addresses at the hub's own
// listening ports. Without AllowPublic, only private addresses (10/8,
// 172.16/12, 192.168/16, fc00::/7) pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::provider::rtsp {

inline constexpr std::chrono::milliseconds kLookupTimeout{3000};

struct TargetPolicy {
  bool allow_public = false;
  std::vector<uint16_t> own_ports = {8443, 8444, 8555};  // the hub's listeners
  // Resolves a host name to IP texts; throws on failure. Empty: the system's
  // resolver, both families, within kLookupTimeout.
  std::vector<std::string> (*lookup)(std::string_view host) = nullptr;
};

// The normal text of an IP literal (IPv4-mapped IPv6 as IPv4); none when
// the text is not an IP address.
std::optional<std::string> NormalIp(std::string_view text);
// Private, loopback or link-local (the home-network test of discovery).
bool IsLocalIp(std::string_view ip);
// Private only.
bool IsPrivateIp(std::string_view ip);
// The addresses of this machine's interfaces.
std::vector<std::string> OwnAddresses();

// The system resolver with kLookupTimeout; throws "rtsp: look up <host>: ...".
std::vector<std::string> LookupHost(std::string_view host);

// Checks a camera target and gives the IP to connect to. IP literals are
// checked as they are; names are looked up once and every address found must
// pass (the first is used). Refusals throw Invalid "the camera must be on
// the local network"; a failed look-up throws "rtsp: look up <host>: ...".
std::string CheckTarget(const TargetPolicy& policy, std::string_view host, uint16_t port);

}  // namespace tavrel::provider::rtsp
