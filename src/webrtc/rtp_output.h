// What the media layer needs of the secure transport below it: a way to
// send one RTP or RTCP packet. The transport protects it (SRTP/SRTCP) and
// sends it on the selected ICE pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrel::webrtc {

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
  // transport overrides it to do its per-call work (path, SRTP lock) once.
  virtual size_t SendRtpRun(std::span<const std::span<const uint8_t>> packets) {
    size_t sent = 0;
    for (auto packet : packets) sent += SendRtp(packet) ? 1 : 0;
    return sent;
  }
};

}  // namespace tavrel::webrtc
