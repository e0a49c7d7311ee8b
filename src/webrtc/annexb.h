// NAL units of an Annex B byte stream (H.264 and H.265 access units).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavrel::webrtc {

// The NAL units of `data`, as views into it: each unit runs from after a
// 00 00 01 start code to the next one, with the zero bytes in front of the
// next start code removed (so a four-byte start code leaves no trailing
// zero). Bytes before the first start code are ignored, empty units are
// skipped, and data without a start code gives no units.
std::vector<std::span<const uint8_t>> SplitAnnexB(std::span<const uint8_t> data);

}  // namespace tavrel::webrtc
