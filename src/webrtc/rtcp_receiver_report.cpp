#include "webrtc/rtcp_receiver_report.h"

#include <algorithm>

#include "webrtc/rtcp_packet.h"
#include "webrtc/rtp_bytes.h"

namespace tavrel::webrtc {

std::optional<ReceiverReport> ParseReceiverReport(std::span<const uint8_t> body, uint8_t count) {
  if (body.size() < 4) return std::nullopt;
  auto blocks = ParseReportBlocks(body.subspan(4), count);
  if (!blocks) return std::nullopt;
  return ReceiverReport{Get32(body.data()), std::move(*blocks)};
}

void AppendReceiverReport(std::vector<uint8_t>& out, const ReceiverReport& r) {
  size_t n = std::min(r.blocks.size(), kMaxReportBlocks);
  WriteRtcpHeader(out, static_cast<uint8_t>(n), kRtcpRr, 4 + n * kReportBlockSize);
  AppendWord(out, r.ssrc);
  for (size_t i = 0; i < n; ++i) AppendReportBlock(out, r.blocks[i]);
}

}  // namespace tavrel::webrtc
