#include "webrtc/rtcp_fir.h"

#include "webrtc/rtcp_packet.h"
#include "webrtc/rtp_bytes.h"

namespace tavrel::webrtc {

std::optional<Fir> ParseFir(std::span<const uint8_t> body) {
  if (body.size() < 16 || body.size() % 8 != 0) return std::nullopt;
  Fir fir{Get32(body.data()), {}};
  for (size_t at = 8; at < body.size(); at += 8) {
    fir.entries.push_back({Get32(body.data() + at), body[at + 4]});
  }
  return fir;
}

void AppendFir(std::vector<uint8_t>& out, const Fir& fir) {
  WriteRtcpHeader(out, kFmtFir, kRtcpPsfb, 8 + 8 * fir.entries.size());
  AppendWord(out, fir.sender_ssrc);
  AppendWord(out, 0);  // media source SSRC is unused for FIR
  for (const auto& e : fir.entries) {
    AppendWord(out, e.ssrc);
    AppendWord(out, uint32_t{e.sequence} << 24);
  }
}

}  // namespace tavrel::webrtc
