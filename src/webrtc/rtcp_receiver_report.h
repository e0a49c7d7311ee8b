// RTCP receiver report (RR, packet type 201).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "webrtc/rtcp_report_block.h"

namespace tavrel::webrtc {

struct ReceiverReport {
  uint32_t ssrc = 0;
  std::vector<ReportBlock> blocks;  // at most 31

  bool operator==(const ReceiverReport&) const = default;
};

// Parses the body of an RR with `count` report blocks.
std::optional<ReceiverReport> ParseReceiverReport(std::span<const uint8_t> body, uint8_t count);

// Appends the whole packet; blocks beyond 31 are left out.
void AppendReceiverReport(std::vector<uint8_t>& out, const ReceiverReport& report);

}  // namespace tavrel::webrtc
