// One ICE candidate (RFC 8445 §5.1, RFC 8839 §5.1 for its SDP form, RFC 6544
// for TCP): where a peer can be reached and how much it prefers that way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "webrtc/transport_address.h"

namespace tavrel::webrtc {

enum class IceCandidateType { kHost, kServerReflexive, kPeerReflexive, kRelay };
enum class IceProtocol { kUdp, kTcp };

// RFC 8445 §5.1.2.2 type preferences.
int IceTypePreference(IceCandidateType type);
std::string_view IceTypeName(IceCandidateType type);  // "host", "srflx", "prflx", "relay"
// priority = 2^24 type pref + 2^8 local pref + (256 - component).
uint32_t IceCandidatePriority(IceCandidateType type, uint16_t local_preference, int component = 1);

struct IceCandidate {
  std::string foundation;
  int component = 1;
  IceProtocol protocol = IceProtocol::kUdp;
  uint32_t priority = 0;
  // The connection address as written: an IP literal, or a name such as
  // "<uuid>.local" that only resolves inside the peer's own network.
  std::string host;
  uint16_t port = 0;
  IceCandidateType type = IceCandidateType::kHost;
  std::optional<TransportAddress> related;
  std::string tcp_type;  // "active", "passive", "so" for TCP; empty for UDP

  // Parses the value of an "a=candidate:" attribute (without "candidate:"
  // or with it). nullopt when malformed.
  static std::optional<IceCandidate> Parse(std::string_view value);
  // The attribute value, without the leading "candidate:".
  std::string ToSdpValue() const;
  // The address when `host` is an IP literal.
  std::optional<TransportAddress> Address() const;
};

}  // namespace tavrel::webrtc
