#include "codec/rtp_packet.h"

#include "base/big_endian.h"

namespace tavrel::codec {
namespace {

using base::Get16;
using base::Get32;

// Two-byte element form (RFC 8285 section 4.3): 0x100 and four free bits.
constexpr uint16_t kTwoByteMask = 0xFFF0;
constexpr uint16_t kTwoByteProfile = 0x1000;

}  // namespace

std::optional<std::span<const uint8_t>> RtpView::Extension(uint8_t id) const {
  bool one_byte = extension_profile == kOneByteExtensionProfile;
  bool two_byte = (extension_profile & kTwoByteMask) == kTwoByteProfile;
  if (id == 0 || (!one_byte && !two_byte)) return std::nullopt;
  size_t i = 0;
  while (i < extensions.size()) {
    uint8_t first = extensions[i];
    if (first == 0) {  // padding between elements
      ++i;
      continue;
    }
    uint8_t element_id;
    size_t length;
    if (one_byte) {
      element_id = first >> 4;
      if (element_id == 15) return std::nullopt;  // reserved: stop parsing
      length = (first & 0x0F) + 1u;
      i += 1;
    } else {
      if (i + 2 > extensions.size()) return std::nullopt;
      element_id = first;
      length = extensions[i + 1];
      i += 2;
    }
    if (i + length > extensions.size()) return std::nullopt;
    if (element_id == id) return extensions.subspan(i, length);
    i += length;
  }
  return std::nullopt;
}

std::optional<RtpView> ParseRtp(std::span<const uint8_t> packet) {
  if (packet.size() < kRtpFixedHeader) return std::nullopt;
  const uint8_t* p = packet.data();
  if ((p[0] >> 6) != 2) return std::nullopt;
  RtpView v;
  bool padding = (p[0] & 0x20) != 0;
  bool extension = (p[0] & 0x10) != 0;
  v.csrc_count = p[0] & 0x0F;
  v.marker = (p[1] & 0x80) != 0;
  v.payload_type = p[1] & 0x7F;
  v.sequence = Get16(p + 2);
  v.timestamp = Get32(p + 4);
  v.ssrc = Get32(p + 8);
  size_t offset = kRtpFixedHeader + 4u * v.csrc_count;
  if (offset > packet.size()) return std::nullopt;
  if (extension) {
    if (offset + 4 > packet.size()) return std::nullopt;
    v.extension_profile = Get16(p + offset);
    size_t words = Get16(p + offset + 2);
    offset += 4;
    if (offset + 4 * words > packet.size()) return std::nullopt;
    v.extensions = packet.subspan(offset, 4 * words);
    offset += 4 * words;
  }
  size_t end = packet.size();
  if (padding) {
    uint8_t pad = p[end - 1];
    if (pad == 0 || pad > end - offset) return std::nullopt;
    end -= pad;
  }
  v.header_size = offset;
  v.payload = packet.subspan(offset, end - offset);
  return v;
}

}  // namespace tavrel::codec
