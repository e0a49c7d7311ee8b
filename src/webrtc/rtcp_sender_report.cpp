#include "webrtc/rtcp_sender_report.h"

#include <algorithm>

#include "webrtc/rtcp_packet.h"
#include "webrtc/rtp_bytes.h"

namespace tavrel::webrtc {

std::optional<SenderReport> ParseSenderReport(std::span<const uint8_t> body, uint8_t count) {
  if (body.size() < 24) return std::nullopt;
  const uint8_t* p = body.data();
  auto blocks = ParseReportBlocks(body.subspan(24), count);
  if (!blocks) return std::nullopt;
  return SenderReport{Get32(p), uint64_t{Get32(p + 4)} << 32 | Get32(p + 8), Get32(p + 12),
                      Get32(p + 16), Get32(p + 20), std::move(*blocks)};
}

void AppendSenderReport(std::vector<uint8_t>& out, const SenderReport& r) {
  size_t n = std::min(r.blocks.size(), kMaxReportBlocks);
  WriteRtcpHeader(out, static_cast<uint8_t>(n), kRtcpSr, 24 + n * kReportBlockSize);
  AppendWord(out, r.ssrc);
  AppendWord(out, static_cast<uint32_t>(r.ntp_time >> 32));
  AppendWord(out, static_cast<uint32_t>(r.ntp_time));
  AppendWord(out, r.rtp_timestamp);
  AppendWord(out, r.packet_count);
  AppendWord(out, r.octet_count);
  for (size_t i = 0; i < n; ++i) AppendReportBlock(out, r.blocks[i]);
}

}  // namespace tavrel::webrtc
