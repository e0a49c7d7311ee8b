#include "webrtc/rtcp_pli.h"

#include "webrtc/rtcp_packet.h"
#include "webrtc/rtp_bytes.h"

namespace tavrel::webrtc {

std::optional<Pli> ParsePli(std::span<const uint8_t> body) {
  if (body.size() < 8) return std::nullopt;
  return Pli{Get32(body.data()), Get32(body.data() + 4)};
}

void AppendPli(std::vector<uint8_t>& out, const Pli& pli) {
  WriteRtcpHeader(out, kFmtPli, kRtcpPsfb, 8);
  AppendWord(out, pli.sender_ssrc);
  AppendWord(out, pli.media_ssrc);
}

}  // namespace tavrel::webrtc
