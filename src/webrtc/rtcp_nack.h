// RTCP generic NACK (RFC 4585 section 6.2.1: RTPFB, FMT 1).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrel::webrtc {

inline constexpr uint8_t kFmtNack = 1;

struct Nack {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;
  std::vector<uint16_t> sequences;  // the lost packets, in the order listed

  bool operator==(const Nack&) const = default;
};

// Parses an RTPFB body of FMT 1; nothing when it has no whole FCI entry.
std::optional<Nack> ParseNack(std::span<const uint8_t> body);

// Appends the packet, packing the sequences into PID/BLP entries.
void AppendNack(std::vector<uint8_t>& out, const Nack& nack);

}  // namespace tavrel::webrtc
