// H.265 RTP packetizer (RFC 7798, no DONL): single NAL unit packets,
// aggregation packets (type 48) and fragmentation units (type 49).
#pragma once

#include "webrtc/rtp_nal_packetizer.h"

namespace tavrel::webrtc {

class H265Packetizer {
 public:
  explicit H265Packetizer(size_t max_payload = kMaxRtpPayload);

  // One access unit in Annex B form to payloads of at most max_payload
  // bytes, in order; see NalPacketizer. Not thread-safe: one per stream.
  void Packetize(std::span<const uint8_t> access_unit, const PayloadSink& emit) {
    nal_.Packetize(access_unit, emit);
  }

 private:
  NalPacketizer nal_;
};

}  // namespace tavrel::webrtc
