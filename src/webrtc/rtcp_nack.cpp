#include "webrtc/rtcp_nack.h"

#include "webrtc/rtcp_packet.h"
#include "webrtc/rtp_bytes.h"

namespace tavrel::webrtc {

std::optional<Nack> ParseNack(std::span<const uint8_t> body) {
  if (body.size() < 12 || body.size() % 4 != 0) return std::nullopt;
  Nack nack{Get32(body.data()), Get32(body.data() + 4), {}};
  for (size_t at = 8; at < body.size(); at += 4) {
    uint16_t pid = Get16(body.data() + at);
    uint16_t blp = Get16(body.data() + at + 2);
    nack.sequences.push_back(pid);
    for (int bit = 0; bit < 16; ++bit) {
      if (blp & (1u << bit)) nack.sequences.push_back(static_cast<uint16_t>(pid + bit + 1));
    }
  }
  return nack;
}

void AppendNack(std::vector<uint8_t>& out, const Nack& nack) {
  std::vector<uint32_t> entries;
  for (size_t i = 0; i < nack.sequences.size();) {
    uint16_t pid = nack.sequences[i++];
    uint16_t blp = 0;
    while (i < nack.sequences.size()) {
      uint16_t d = static_cast<uint16_t>(nack.sequences[i] - pid);
      if (d < 1 || d > 16) break;
      blp |= static_cast<uint16_t>(1u << (d - 1));
      ++i;
    }
    entries.push_back(uint32_t{pid} << 16 | blp);
  }
  WriteRtcpHeader(out, kFmtNack, kRtcpRtpfb, 8 + 4 * entries.size());
  AppendWord(out, nack.sender_ssrc);
  AppendWord(out, nack.media_ssrc);
  for (uint32_t e : entries) AppendWord(out, e);
}

}  // namespace tavrel::webrtc
