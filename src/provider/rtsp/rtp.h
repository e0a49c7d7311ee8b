// The RTP fixed header (RFC 3550) of packets a camera sends: version 2,
// CSRC list, header extension and padding are stepped over. Outside bytes:
// a packet that does not hold what its header claims gives no packet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tavrel::provider::rtsp {

struct RtpPacket {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  std::span<const uint8_t> payload;  // points into the parsed bytes
};

std::optional<RtpPacket> ParseRtp(std::span<const uint8_t> data);

}  // namespace tavrel::provider::rtsp
