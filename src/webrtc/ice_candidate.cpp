#include "webrtc/ice_candidate.h"

#include <charconv>
#include <vector>

#include "base/text.h"

namespace tavrel::webrtc {
namespace {

template <typename T>
bool ToNumber(std::string_view s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

int IceTypePreference(IceCandidateType type) {
  switch (type) {
    case IceCandidateType::kHost: return 126;
    case IceCandidateType::kPeerReflexive: return 110;
    case IceCandidateType::kServerReflexive: return 100;
    case IceCandidateType::kRelay: return 0;
  }
  return 0;
}

std::string_view IceTypeName(IceCandidateType type) {
  switch (type) {
    case IceCandidateType::kHost: return "host";
    case IceCandidateType::kPeerReflexive: return "prflx";
    case IceCandidateType::kServerReflexive: return "srflx";
    case IceCandidateType::kRelay: return "relay";
  }
  return "host";
}

uint32_t IceCandidatePriority(IceCandidateType type, uint16_t local_preference, int component) {
  return (static_cast<uint32_t>(IceTypePreference(type)) << 24) | (static_cast<uint32_t>(local_preference) << 8) |
         static_cast<uint32_t>(256 - component);
}

std::optional<IceCandidate> IceCandidate::Parse(std::string_view value) {
  if (value.starts_with("candidate:")) value.remove_prefix(10);
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < value.size() && f.size() < 64) {
    while (i < value.size() && value[i] == ' ') ++i;
    size_t j = i;
    while (j < value.size() && value[j] != ' ') ++j;
    if (j > i) f.push_back(value.substr(i, j - i));
    i = j;
  }
  if (f.size() < 8 || f[6] != "typ" || f[0].size() > 32) return std::nullopt;
  IceCandidate c;
  c.foundation = std::string(f[0]);
  if (!ToNumber(f[1], c.component) || c.component < 1 || c.component > 256) return std::nullopt;
  if (base::EqualFold(f[2], "udp")) {
    c.protocol = IceProtocol::kUdp;
  } else if (base::EqualFold(f[2], "tcp")) {
    c.protocol = IceProtocol::kTcp;
  } else {
    return std::nullopt;
  }
  if (!ToNumber(f[3], c.priority) || f[4].empty() || f[4].size() > 253) return std::nullopt;
  c.host = std::string(f[4]);
  if (!ToNumber(f[5], c.port)) return std::nullopt;
  if (f[7] == "host") {
    c.type = IceCandidateType::kHost;
  } else if (f[7] == "srflx") {
    c.type = IceCandidateType::kServerReflexive;
  } else if (f[7] == "prflx") {
    c.type = IceCandidateType::kPeerReflexive;
  } else if (f[7] == "relay") {
    c.type = IceCandidateType::kRelay;
  } else {
    return std::nullopt;
  }
  std::string_view raddr;
  uint16_t rport = 0;
  for (size_t k = 8; k + 1 < f.size(); k += 2) {
    if (f[k] == "raddr") raddr = f[k + 1];
    if (f[k] == "rport" && !ToNumber(f[k + 1], rport)) return std::nullopt;
    if (f[k] == "tcptype") c.tcp_type = std::string(f[k + 1]);
  }
  if (!raddr.empty()) c.related = TransportAddress::Parse(raddr, rport);
  return c;
}

std::string IceCandidate::ToSdpValue() const {
  std::string s = foundation + " " + std::to_string(component) + (protocol == IceProtocol::kUdp ? " udp " : " tcp ") +
                  std::to_string(priority) + " " + host + " " + std::to_string(port) + " typ " +
                  std::string(IceTypeName(type));
  if (related) s += " raddr " + related->IpText() + " rport " + std::to_string(related->port);
  if (!tcp_type.empty()) s += " tcptype " + tcp_type;
  return s;
}

std::optional<TransportAddress> IceCandidate::Address() const { return TransportAddress::Parse(host, port); }

}  // namespace tavrel::webrtc
