#include "webrtc/h265_packetizer.h"

#include <algorithm>

namespace tavrel::webrtc {
namespace {

constexpr uint8_t kAggregation = 48;
constexpr uint8_t kFragment = 49;

// Aggregation header: F set if any unit has it, the lowest LayerId and the
// lowest TID of the units (RFC 7798 section 4.4.2).
void ApHeader(NalUnits units, uint8_t* out) {
  uint8_t f = 0;
  uint8_t layer = 63;
  uint8_t tid = 7;
  for (auto u : units) {
    f |= u[0] & 0x80;
    layer = std::min<uint8_t>(layer, static_cast<uint8_t>((u[0] & 0x01) << 5 | u[1] >> 3));
    tid = std::min<uint8_t>(tid, u[1] & 0x07);
  }
  out[0] = static_cast<uint8_t>(f | kAggregation << 1 | layer >> 5);
  out[1] = static_cast<uint8_t>((layer & 0x1F) << 3 | tid);
}

void FuHeaders(std::span<const uint8_t> unit, bool start, bool end, uint8_t* out) {
  out[0] = static_cast<uint8_t>((unit[0] & 0x81) | kFragment << 1);
  out[1] = unit[1];
  out[2] = static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | ((unit[0] >> 1) & 0x3F));
}

constexpr NalFormat kH265{2, 3, ApHeader, FuHeaders};

}  // namespace

NalPacketizer NewH265Packetizer(size_t max_payload) { return NalPacketizer(kH265, max_payload); }

}  // namespace tavrel::webrtc
