// RTCP full intra request (RFC 5104 section 4.3.1: PSFB, FMT 4).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrel::webrtc {

inline constexpr uint8_t kFmtFir = 4;

struct FirEntry {
  uint32_t ssrc = 0;  // the stream that needs a keyframe
  uint8_t sequence = 0;

  bool operator==(const FirEntry&) const = default;
};

struct Fir {
  uint32_t sender_ssrc = 0;
  std::vector<FirEntry> entries;

  bool operator==(const Fir&) const = default;
};

// Nothing when the body has no whole FCI entry.
std::optional<Fir> ParseFir(std::span<const uint8_t> body);
void AppendFir(std::vector<uint8_t>& out, const Fir& fir);

}  // namespace tavrel::webrtc
