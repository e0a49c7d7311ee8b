// ICE server URLs (RFC 7064 "stun:", "stuns:"; RFC 7065 "turn:",
// "turns:"), with the credentials that come with them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::webrtc {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

struct IceServerUrl {
  enum class Scheme { kStun, kStuns, kTurn, kTurns };
  enum class Transport { kUdp, kTcp, kTls };
  Scheme scheme = Scheme::kStun;
  std::string host;  // name or IP literal, IPv6 without brackets
  uint16_t port = 3478;
  Transport transport = Transport::kUdp;

  // nullopt for anything else, including unknown query keys.
  static std::optional<IceServerUrl> Parse(std::string_view url);
  bool IsTurn() const { return scheme == Scheme::kTurn || scheme == Scheme::kTurns; }
};

}  // namespace tavrel::webrtc
