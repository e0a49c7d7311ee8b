// H.264 RTP packetizer (RFC 6184, packetization-mode=1): single NAL unit
// packets, STAP-A aggregation and FU-A fragmentation.
#pragma once

#include "webrtc/rtp_nal_packetizer.h"

namespace tavrel::webrtc {

class H264Packetizer {
 public:
  explicit H264Packetizer(size_t max_payload = kMaxRtpPayload);

  // One access unit in Annex B form to payloads of at most max_payload
  // bytes, in order; see NalPacketizer. Not thread-safe: one per stream.
  void Packetize(std::span<const uint8_t> access_unit, const PayloadSink& emit) {
    nal_.Packetize(access_unit, emit);
  }

 private:
  NalPacketizer nal_;
};

}  // namespace tavrel::webrtc
