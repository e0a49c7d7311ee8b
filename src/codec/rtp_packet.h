// RTP packets (RFC 3550) with one-byte and two-byte header extensions
// (RFC 8285), as received from cameras and browsers. Parsing gives a view
// into the caller's buffer and never throws: packets come from the network
// on the hot path.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace tavrel::codec {

inline constexpr size_t kRtpFixedHeader = 12;

// One parsed RTP packet. The spans point into the buffer given to ParseRtp
// and are valid as long as it is.
struct RtpView {
  uint8_t payload_type = 0;
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t csrc_count = 0;
  uint16_t extension_profile = 0;       // 0 when the packet has no extension
  std::span<const uint8_t> extensions;  // the extension block's body
  std::span<const uint8_t> payload;     // without padding
  size_t header_size = 0;               // fixed header + CSRCs + extension

  // The data of header extension `id` (1-14 in the one-byte form, 1-255 in
  // the two-byte form), or nothing when the packet does not carry it.
  std::optional<std::span<const uint8_t>> Extension(uint8_t id) const;
};

// Parses an RTP packet; nothing when it is not well-formed (wrong version,
// lengths that overrun the buffer, padding larger than the payload).
std::optional<RtpView> ParseRtp(std::span<const uint8_t> packet);

// The extension profile of the one-byte element form (RFC 8285 section 4.2).
inline constexpr uint16_t kOneByteExtensionProfile = 0xBEDE;

}  // namespace tavrel::codec
