// The RTCP common header (RFC 3550 section 6.4) and the walk over a
// compound packet. Each packet type has its own file (rtcp_*.h) that
// parses the body this walk hands it and writes the whole packet.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tavrel::webrtc {

enum RtcpType : uint8_t {
  kRtcpSr = 200,
  kRtcpRr = 201,
  kRtcpSdes = 202,
  kRtcpBye = 203,
  kRtcpRtpfb = 205,  // transport-layer feedback (generic NACK)
  kRtcpPsfb = 206,   // payload-specific feedback (PLI, FIR, REMB)
};

struct RtcpHeader {
  uint8_t count = 0;  // report count, or the feedback message type (FMT)
  uint8_t type = 0;
  std::span<const uint8_t> body;  // after the 4-byte header, without padding
};

// Calls `each` for every packet of a compound RTCP packet, in order. False
// when the compound is malformed (bad version, a length that overruns the
// buffer, bad padding); packets before the fault have been handed over.
bool ForEachRtcp(std::span<const uint8_t> compound, const std::function<void(const RtcpHeader&)>& each);

// Appends a packet header for a body of `body_bytes` (a multiple of 4).
void WriteRtcpHeader(std::vector<uint8_t>& out, uint8_t count, uint8_t type, size_t body_bytes);

// Appends a 32-bit big-endian word.
void AppendWord(std::vector<uint8_t>& out, uint32_t word);

}  // namespace tavrel::webrtc
