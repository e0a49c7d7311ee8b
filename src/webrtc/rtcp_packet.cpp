#include "webrtc/rtcp_packet.h"

#include "webrtc/rtp_bytes.h"

namespace tavrel::webrtc {

bool ForEachRtcp(std::span<const uint8_t> compound, const std::function<void(const RtcpHeader&)>& each) {
  size_t at = 0;
  if (compound.empty()) return false;
  while (at < compound.size()) {
    if (compound.size() - at < 4) return false;
    const uint8_t* p = compound.data() + at;
    if ((p[0] >> 6) != 2) return false;
    size_t size = 4 * (size_t{Get16(p + 2)} + 1);
    if (size > compound.size() - at) return false;
    size_t body = size - 4;
    if (p[0] & 0x20) {  // padding: the last byte counts it
      uint8_t pad = p[size - 1];
      if (pad == 0 || pad > body) return false;
      body -= pad;
    }
    each(RtcpHeader{static_cast<uint8_t>(p[0] & 0x1F), p[1], compound.subspan(at + 4, body)});
    at += size;
  }
  return true;
}

void WriteRtcpHeader(std::vector<uint8_t>& out, uint8_t count, uint8_t type, size_t body_bytes) {
  size_t at = out.size();
  out.resize(at + 4);
  out[at] = static_cast<uint8_t>(0x80 | (count & 0x1F));
  out[at + 1] = type;
  Put16(out.data() + at + 2, static_cast<uint16_t>(body_bytes / 4));
}

void AppendWord(std::vector<uint8_t>& out, uint32_t word) {
  size_t at = out.size();
  out.resize(at + 4);
  Put32(out.data() + at, word);
}

}  // namespace tavrel::webrtc
