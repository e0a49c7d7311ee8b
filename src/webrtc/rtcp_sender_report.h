// RTCP sender report (SR, packet type 200).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "webrtc/rtcp_report_block.h"

namespace tavrel::webrtc {

struct SenderReport {
  uint32_t ssrc = 0;
  uint64_t ntp_time = 0;  // 32.32 fixed-point seconds since 1900
  uint32_t rtp_timestamp = 0;
  uint32_t packet_count = 0;
  uint32_t octet_count = 0;
  std::vector<ReportBlock> blocks;  // at most 31

  bool operator==(const SenderReport&) const = default;
};

// Parses the body of an SR with `count` report blocks.
std::optional<SenderReport> ParseSenderReport(std::span<const uint8_t> body, uint8_t count);

// Appends the whole packet; blocks beyond 31 are left out.
void AppendSenderReport(std::vector<uint8_t>& out, const SenderReport& report);

}  // namespace tavrel::webrtc
