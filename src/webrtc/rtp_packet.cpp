#include "webrtc/rtp_packet.h"

#include <cstring>

#include "webrtc/rtp_bytes.h"

namespace tavrel::webrtc {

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
    Put16(p + offset, codec::kOneByteExtensionProfile);
    Put16(p + offset + 2, 1);
    p[offset + 4] = static_cast<uint8_t>(header.abs_send_time_id << 4 | 2);
    Put24(p + offset + 5, header.abs_send_time & 0xFFFFFF);
    offset += 8;
  }
  if (!payload.empty()) std::memcpy(p + offset, payload.data(), payload.size());
  return offset + payload.size();
}

uint32_t AbsSendTime(int64_t time_us) {
  // 2^18 units per second; only the low 24 bits travel.
  // Split seconds from the fraction so Unix-epoch times do not overflow.
  uint64_t us = static_cast<uint64_t>(time_us);
  uint64_t units = ((us / 1'000'000u) << 18) + ((us % 1'000'000u) << 18) / 1'000'000u;
  return static_cast<uint32_t>(units & 0xFFFFFF);
}

}  // namespace tavrel::webrtc
