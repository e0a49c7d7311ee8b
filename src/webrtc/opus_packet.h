// Opus over RTP (RFC 7587): one Opus packet per RTP payload, timestamps in
// 48 kHz samples whatever the coded bandwidth.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tavrel::webrtc {

inline constexpr uint32_t kOpusClockRate = 48000;

// The 48 kHz samples an Opus packet holds, from its TOC byte and framing
// (RFC 6716 section 3); nothing when the packet is not well-formed.
std::optional<uint32_t> OpusSamples(std::span<const uint8_t> packet);

// Gives each outgoing Opus packet its RTP timestamp. One per stream; not
// thread-safe.
class OpusPacketizer {
 public:
  explicit OpusPacketizer(uint32_t first_timestamp = 0) : next_(first_timestamp) {}

  // The timestamp of `packet` (the payload is the packet itself); the next
  // one follows it by the packet's duration. Nothing, and no advance, for a
  // malformed packet, which must not be sent.
  std::optional<uint32_t> Next(std::span<const uint8_t> packet);

 private:
  uint32_t next_;
};

}  // namespace tavrel::webrtc
