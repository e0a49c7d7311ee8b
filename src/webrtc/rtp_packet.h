// RTP packets to send, and the RTP/RTCP demultiplex rule. Parsing is
// codec's (codec/rtp_packet.h), brought in here for the transport's code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "codec/rtp_packet.h"

namespace tavrel::webrtc {

using codec::kRtpFixedHeader;
using codec::ParseRtp;
using codec::RtpView;

// True for the RTCP packet types 192-223 in the second byte: the demultiplex
// rule of RFC 5761 for RTP and RTCP on one port.
bool LooksLikeRtcp(std::span<const uint8_t> packet);

// The header fields of a packet to send. With abs_send_time_id 1-14 the
// header carries the abs-send-time extension in the one-byte form.
struct RtpHeader {
  uint8_t payload_type = 0;
  bool marker = false;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  uint8_t abs_send_time_id = 0;
  uint32_t abs_send_time = 0;  // 24-bit, see AbsSendTime
};

// Bytes the header takes on the wire: at most kMaxRtpHeaderSize (the
// fixed header and the abs-send-time extension).
size_t RtpHeaderSize(const RtpHeader& header);
inline constexpr size_t kMaxRtpHeaderSize = kRtpFixedHeader + 8;

// Writes header and payload into `out`, which must hold
// RtpHeaderSize(header) + payload.size() bytes; returns the bytes written.
size_t WriteRtp(const RtpHeader& header, std::span<const uint8_t> payload, std::span<uint8_t> out);

// The abs-send-time of a moment: seconds in 6.18 fixed point, 24 bits,
// wrapping every 64 s.
uint32_t AbsSendTime(int64_t time_us);

}  // namespace tavrel::webrtc
