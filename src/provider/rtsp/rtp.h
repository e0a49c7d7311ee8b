// The RTP packets a camera sends, parsed by codec: version 2, CSRC list,
// header extension and padding are stepped over. Outside bytes: a packet
// that does not hold what its header claims gives no packet.
#pragma once

#include "codec/rtp_packet.h"

namespace tavrel::provider::rtsp {

using RtpPacket = codec::RtpView;
using codec::ParseRtp;

}  // namespace tavrel::provider::rtsp
