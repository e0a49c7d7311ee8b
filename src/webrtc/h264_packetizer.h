// H.264 RTP packetizer (RFC 6184, packetization-mode=1): single NAL unit
// packets, STAP-A aggregation and FU-A fragmentation.
#pragma once

#include "webrtc/rtp_nal_packetizer.h"

namespace tavrel::webrtc {

// A packetizer for one H.264 stream; see NalPacketizer.
NalPacketizer NewH264Packetizer(size_t max_payload = kMaxRtpPayload);

}  // namespace tavrel::webrtc
