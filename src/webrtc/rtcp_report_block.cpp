#include "webrtc/rtcp_report_block.h"

#include <algorithm>

#include "webrtc/rtcp_packet.h"
#include "webrtc/rtp_bytes.h"

namespace tavrel::webrtc {

std::optional<std::vector<ReportBlock>> ParseReportBlocks(std::span<const uint8_t> data, size_t count) {
  if (data.size() < count * kReportBlockSize) return std::nullopt;
  std::vector<ReportBlock> blocks(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = data.data() + i * kReportBlockSize;
    ReportBlock& b = blocks[i];
    b.ssrc = Get32(p);
    b.fraction_lost = p[4];
    uint32_t lost = Get24(p + 5);
    b.cumulative_lost = static_cast<int32_t>(lost << 8) >> 8;  // sign-extend 24 bits
    b.highest_sequence = Get32(p + 8);
    b.jitter = Get32(p + 12);
    b.last_sr = Get32(p + 16);
    b.delay_since_last_sr = Get32(p + 20);
  }
  return blocks;
}

void AppendReportBlock(std::vector<uint8_t>& out, const ReportBlock& b) {
  AppendWord(out, b.ssrc);
  int32_t lost = std::clamp(b.cumulative_lost, -0x800000, 0x7FFFFF);
  AppendWord(out, uint32_t{b.fraction_lost} << 24 | (static_cast<uint32_t>(lost) & 0xFFFFFF));
  AppendWord(out, b.highest_sequence);
  AppendWord(out, b.jitter);
  AppendWord(out, b.last_sr);
  AppendWord(out, b.delay_since_last_sr);
}

}  // namespace tavrel::webrtc
