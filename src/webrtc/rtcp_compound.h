// Everything the hub reads out of one compound RTCP packet.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "webrtc/rtcp_fir.h"
#include "webrtc/rtcp_nack.h"
#include "webrtc/rtcp_pli.h"
#include "webrtc/rtcp_receiver_report.h"
#include "webrtc/rtcp_remb.h"
#include "webrtc/rtcp_sender_report.h"

namespace tavrel::webrtc {

struct RtcpCompound {
  std::vector<SenderReport> sender_reports;
  std::vector<ReceiverReport> receiver_reports;
  std::vector<Nack> nacks;
  std::vector<Pli> plis;
  std::vector<Fir> firs;
  std::vector<Remb> rembs;
};

// Parses a compound packet. Unknown types (SDES, BYE, APP, other feedback)
// and single packets whose body is malformed are skipped; nothing when the
// compound itself is broken, so no half-read packet acts.
std::optional<RtcpCompound> ParseRtcpCompound(std::span<const uint8_t> data);

}  // namespace tavrel::webrtc
