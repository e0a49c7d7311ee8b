#include "provider/rtsp/rtp.h"

namespace tavrel::provider::rtsp {

std::optional<RtpPacket> ParseRtp(std::span<const uint8_t> d) {
  if (d.size() < 12 || (d[0] >> 6) != 2) return std::nullopt;
  RtpPacket p;
  p.marker = d[1] & 0x80;
  p.payload_type = d[1] & 0x7f;
  p.sequence = static_cast<uint16_t>(d[2] << 8 | d[3]);
  p.timestamp = uint32_t{d[4]} << 24 | uint32_t{d[5]} << 16 | uint32_t{d[6]} << 8 | d[7];
  p.ssrc = uint32_t{d[8]} << 24 | uint32_t{d[9]} << 16 | uint32_t{d[10]} << 8 | d[11];
  size_t at = 12 + 4 * static_cast<size_t>(d[0] & 0x0f);
  if (d[0] & 0x10) {  // header extension: 16-bit profile, 16-bit length in words
    if (d.size() < at + 4) return std::nullopt;
    at += 4 + 4 * (static_cast<size_t>(d[at + 2]) << 8 | d[at + 3]);
  }
  size_t end = d.size();
  if (d[0] & 0x20) {  // padding: the last byte counts the padding bytes
    const size_t pad = d.back();
    if (pad == 0 || pad > end) return std::nullopt;
    end -= pad;
  }
  if (at > end) return std::nullopt;
  p.payload = d.subspan(at, end - at);
  return p;
}

}  // namespace tavrel::provider::rtsp
