// The reception report block that sender and receiver reports carry
// (RFC 3550 section 6.4.1).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavrel::webrtc {

inline constexpr size_t kReportBlockSize = 24;
inline constexpr size_t kMaxReportBlocks = 31;

struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;      // lost since the last report, in 1/256
  int32_t cumulative_lost = 0;    // 24-bit signed on the wire
  uint32_t highest_sequence = 0;  // extended with the cycle count
  uint32_t jitter = 0;            // in timestamp units
  uint32_t last_sr = 0;           // middle 32 bits of the last SR's NTP time
  uint32_t delay_since_last_sr = 0;  // in 1/65536 s

  bool operator==(const ReportBlock&) const = default;
};

// Parses `count` blocks from `data`; nothing when they do not fit.
std::optional<std::vector<ReportBlock>> ParseReportBlocks(std::span<const uint8_t> data, size_t count);

void AppendReportBlock(std::vector<uint8_t>& out, const ReportBlock& block);

}  // namespace tavrel::webrtc
