// Receiver estimated maximum bitrate (REMB: PSFB, FMT 15, application
// layer feedback with the "REMB" identifier; draft-alvestrand-rmcat-remb).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrel::webrtc {

inline constexpr uint8_t kFmtApplication = 15;

struct Remb {
  uint32_t sender_ssrc = 0;
  uint64_t bitrate_bps = 0;     // mantissa x 2^exponent
  std::vector<uint32_t> ssrcs;  // the streams the estimate covers

  bool operator==(const Remb&) const = default;
};

// Nothing when the body is not a REMB or its SSRC list overruns.
std::optional<Remb> ParseRemb(std::span<const uint8_t> body);

// Appends the packet; the bitrate is rounded down to what 18 bits of
// mantissa can carry.
void AppendRemb(std::vector<uint8_t>& out, const Remb& remb);

}  // namespace tavrel::webrtc
