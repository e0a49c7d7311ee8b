// What the media layer needs of the secure transport below it: a way to
// send one RTP or RTCP packet. The transport protects it (SRTP/SRTCP) and
// sends it on the selected ICE pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace tavrel::webrtc {

// The largest RTP packet a sender makes (before SRTP adds its tag).
inline constexpr size_t kMaxRtpPacket = 1500;

// An RTP packet in its two parts: the header its sender stamped and the
// payload, which may be shared by every viewer of a frame (the fan-out
// packetizes it once). The transport seals both into where the packet
// leaves from, so the payload is written once per viewer, encrypted.
struct RtpParts {
  std::span<const uint8_t> header;
  std::span<const uint8_t> payload;
};

class RtpOutput {
 public:
  virtual ~RtpOutput() = default;
  // Protect and send one packet; false when it could not go out (no path
  // yet, closed). Called from any thread, never under a media-layer lock;
  // must not block and must not call back into the media layer. The same
  // packet may be sent again for a NACK: the SRTP context must allow
  // repeated sequence numbers on send.
  virtual bool SendRtp(std::span<const uint8_t> packet) = 0;
  virtual bool SendRtcp(std::span<const uint8_t> packet) = 0;
  // The same for several packets in order; returns how many went out. A
  // transport overrides it to do its per-call work (path, SRTP lock) once
  // and to seal the parts without joining them first.
  virtual size_t SendRtpRun(std::span<const RtpParts> packets) {
    size_t sent = 0;
    uint8_t joined[kMaxRtpPacket];
    for (const auto& [header, payload] : packets) {
      if (header.size() + payload.size() > sizeof(joined)) continue;
      std::memcpy(joined, header.data(), header.size());
      if (!payload.empty()) std::memcpy(joined + header.size(), payload.data(), payload.size());
      sent += SendRtp(std::span(joined, header.size() + payload.size())) ? 1 : 0;
    }
    return sent;
  }
};

}  // namespace tavrel::webrtc
