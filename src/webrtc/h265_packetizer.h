// H.265 RTP packetizer (RFC 7798, no DONL): single NAL unit packets,
// aggregation packets (type 48) and fragmentation units (type 49).
#pragma once

#include "webrtc/rtp_nal_packetizer.h"

namespace tavrel::webrtc {

// A packetizer for one H.265 stream; see NalPacketizer.
NalPacketizer NewH265Packetizer(size_t max_payload = kMaxRtpPayload);

}  // namespace tavrel::webrtc
