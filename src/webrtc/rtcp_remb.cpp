#include "webrtc/rtcp_remb.h"

#include "webrtc/rtcp_packet.h"
#include "webrtc/rtp_bytes.h"

namespace tavrel::webrtc {

std::optional<Remb> ParseRemb(std::span<const uint8_t> body) {
  if (body.size() < 16) return std::nullopt;
  const uint8_t* p = body.data();
  if (p[8] != 'R' || p[9] != 'E' || p[10] != 'M' || p[11] != 'B') return std::nullopt;
  size_t count = p[12];
  if (body.size() < 16 + 4 * count) return std::nullopt;
  uint8_t exponent = p[13] >> 2;
  uint64_t mantissa = uint64_t{p[13] & 0x03u} << 16 | Get16(p + 14);
  // An exponent that shifts the mantissa past 64 bits is not a real rate.
  if (mantissa != 0 && exponent > 64 - 18) return std::nullopt;
  Remb remb{Get32(p), mantissa << exponent, {}};
  for (size_t i = 0; i < count; ++i) remb.ssrcs.push_back(Get32(p + 16 + 4 * i));
  return remb;
}

void AppendRemb(std::vector<uint8_t>& out, const Remb& remb) {
  uint64_t mantissa = remb.bitrate_bps;
  uint8_t exponent = 0;
  while (mantissa >= (1u << 18)) {
    mantissa >>= 1;
    ++exponent;
  }
  size_t count = remb.ssrcs.size() > 255 ? 255 : remb.ssrcs.size();
  WriteRtcpHeader(out, kFmtApplication, kRtcpPsfb, 16 + 4 * count);
  AppendWord(out, remb.sender_ssrc);
  AppendWord(out, 0);
  AppendWord(out, uint32_t{'R'} << 24 | uint32_t{'E'} << 16 | uint32_t{'M'} << 8 | 'B');
  AppendWord(out, static_cast<uint32_t>(count) << 24 | uint32_t{exponent} << 18 | static_cast<uint32_t>(mantissa));
  for (size_t i = 0; i < count; ++i) AppendWord(out, remb.ssrcs[i]);
}

}  // namespace tavrel::webrtc
