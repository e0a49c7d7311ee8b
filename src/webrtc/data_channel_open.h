// The data channel establishment protocol (RFC 8832): DATA_CHANNEL_OPEN
// and DATA_CHANNEL_ACK, carried with PPID 50 on the channel's stream.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrel::webrtc {

// SCTP payload protocol identifiers of WebRTC data channels (RFC 8831).
enum DataChannelPpid : uint32_t {
  kPpidControl = 50,
  kPpidText = 51,
  kPpidBinaryPartial = 52,  // deprecated
  kPpidBinary = 53,
  kPpidTextPartial = 54,    // deprecated
  kPpidTextEmpty = 56,
  kPpidBinaryEmpty = 57,
};

inline constexpr uint8_t kDcepOpen = 0x03;
inline constexpr uint8_t kDcepAck = 0x02;

struct DataChannelOpen {
  bool ordered = true;
  int max_retransmits = -1;        // -1: no limit
  int max_packet_lifetime_ms = -1; // -1: no limit
  uint16_t priority = 0;
  std::string label;
  std::string protocol;

  bool operator==(const DataChannelOpen&) const = default;
};

// Parses a DATA_CHANNEL_OPEN message; nothing when it is truncated, has an
// unknown channel type, or its label or protocol is not UTF-8.
std::optional<DataChannelOpen> ParseDataChannelOpen(std::span<const uint8_t> message);

std::vector<uint8_t> SerializeDataChannelOpen(const DataChannelOpen& open);

}  // namespace tavrel::webrtc
