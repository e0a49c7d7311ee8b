#include "webrtc/h264_packetizer.h"

#include <algorithm>

namespace tavrel::webrtc {
namespace {

constexpr uint8_t kStapA = 24;
constexpr uint8_t kFuA = 28;

// STAP-A header: forbidden bit set if any unit has it, the highest NRI.
void StapAHeader(NalUnits units, uint8_t* out) {
  uint8_t f = 0;
  uint8_t nri = 0;
  for (auto u : units) {
    f |= u[0] & 0x80;
    nri = std::max<uint8_t>(nri, u[0] & 0x60);
  }
  out[0] = static_cast<uint8_t>(f | nri | kStapA);
}

void FuAHeaders(std::span<const uint8_t> unit, bool start, bool end, uint8_t* out) {
  out[0] = static_cast<uint8_t>((unit[0] & 0xE0) | kFuA);
  out[1] = static_cast<uint8_t>((start ? 0x80 : 0) | (end ? 0x40 : 0) | (unit[0] & 0x1F));
}

constexpr NalFormat kH264{1, 2, StapAHeader, FuAHeaders};

}  // namespace

NalPacketizer NewH264Packetizer(size_t max_payload) { return NalPacketizer(kH264, max_payload); }

}  // namespace tavrel::webrtc
