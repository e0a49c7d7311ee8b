#include "webrtc/rtp_packet.h"

#include <cstring>

#include "webrtc/rtp_bytes.h"

namespace tavrel::webrtc {
namespace {

constexpr uint16_t kOneByteProfile = 0xBEDE;
constexpr uint16_t kTwoByteMask = 0xFFF0;
constexpr uint16_t kTwoByteProfile = 0x1000;

}  // namespace

std::optional<std::span<const uint8_t>> RtpView::Extension(uint8_t id) const {
  bool one_byte = extension_profile == kOneByteProfile;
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

bool LooksLikeRtcp(std::span<const uint8_t> packet) {
  return packet.size() >= 2 && (packet[0] >> 6) == 2 && packet[1] >= 192 && packet[1] <= 223;
}

size_t RtpHeaderSize(const RtpHeader& header) {
  bool ext = header.abs_send_time_id >= 1 && header.abs_send_time_id <= 14;
  return kRtpFixedHeader + (ext ? 8 : 0);
}

size_t WriteRtp(const RtpHeader& header, std::span<const uint8_t> payload, std::span<uint8_t> out) {
  bool ext = header.abs_send_time_id >= 1 && header.abs_send_time_id <= 14;
  uint8_t* p = out.data();
  p[0] = static_cast<uint8_t>(0x80 | (ext ? 0x10 : 0));
  p[1] = static_cast<uint8_t>((header.marker ? 0x80 : 0) | (header.payload_type & 0x7F));
  Put16(p + 2, header.sequence);
  Put32(p + 4, header.timestamp);
  Put32(p + 8, header.ssrc);
  size_t offset = kRtpFixedHeader;
  if (ext) {
    // One element of three bytes fills exactly one word: no padding needed.
    Put16(p + offset, kOneByteProfile);
    Put16(p + offset + 2, 1);
    p[offset + 4] = static_cast<uint8_t>(header.abs_send_time_id << 4 | 2);
    Put24(p + offset + 5, header.abs_send_time & 0xFFFFFF);
    offset += 8;
  }
  if (!payload.empty()) std::memcpy(p + offset, payload.data(), payload.size());
  return offset + payload.size();
}

bool StampAbsSendTime(std::span<uint8_t> packet, uint8_t id, uint32_t value) {
  auto view = ParseRtp(packet);
  if (!view) return false;
  auto data = view->Extension(id);
  if (!data || data->size() != 3) return false;
  size_t at = static_cast<size_t>(data->data() - packet.data());
  Put24(packet.data() + at, value & 0xFFFFFF);
  return true;
}

uint32_t AbsSendTime(int64_t time_us) {
  // 2^18 units per second; only the low 24 bits travel.
  // Split seconds from the fraction so Unix-epoch times do not overflow.
  uint64_t us = static_cast<uint64_t>(time_us);
  uint64_t units = ((us / 1'000'000u) << 18) + ((us % 1'000'000u) << 18) / 1'000'000u;
  return static_cast<uint32_t>(units & 0xFFFFFF);
}

}  // namespace tavrel::webrtc
