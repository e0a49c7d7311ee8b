#include "webrtc/rtcp_compound.h"

#include "webrtc/rtcp_packet.h"

namespace tavrel::webrtc {
namespace {

template <typename T>
void Keep(std::vector<T>& list, std::optional<T> item) {
  if (item) list.push_back(std::move(*item));
}

}  // namespace

std::optional<RtcpCompound> ParseRtcpCompound(std::span<const uint8_t> data) {
  RtcpCompound c;
  bool ok = ForEachRtcp(data, [&](const RtcpHeader& h) {
    switch (h.type) {
      case kRtcpSr:
        Keep(c.sender_reports, ParseSenderReport(h.body, h.count));
        break;
      case kRtcpRr:
        Keep(c.receiver_reports, ParseReceiverReport(h.body, h.count));
        break;
      case kRtcpRtpfb:
        if (h.count == kFmtNack) Keep(c.nacks, ParseNack(h.body));
        break;
      case kRtcpPsfb:
        if (h.count == kFmtPli) Keep(c.plis, ParsePli(h.body));
        if (h.count == kFmtFir) Keep(c.firs, ParseFir(h.body));
        if (h.count == kFmtApplication) Keep(c.rembs, ParseRemb(h.body));
        break;
      default:
        break;
    }
  });
  if (!ok) return std::nullopt;
  return c;
}

}  // namespace tavrel::webrtc
