// RTCP picture loss indication (RFC 4585 section 6.3.1: PSFB, FMT 1).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrel::webrtc {

inline constexpr uint8_t kFmtPli = 1;

struct Pli {
  uint32_t sender_ssrc = 0;
  uint32_t media_ssrc = 0;  // the stream that needs a keyframe

  bool operator==(const Pli&) const = default;
};

std::optional<Pli> ParsePli(std::span<const uint8_t> body);
void AppendPli(std::vector<uint8_t>& out, const Pli& pli);

}  // namespace tavrel::webrtc
