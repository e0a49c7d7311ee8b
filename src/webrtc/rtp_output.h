// What the media layer needs of the secure transport below it: a way to
// send one RTP or RTCP packet. The transport protects it (SRTP/SRTCP) and
// sends it on the selected ICE pair.
#pragma once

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
};

}  // namespace tavrel::webrtc
