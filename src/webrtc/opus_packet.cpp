#include "webrtc/opus_packet.h"

namespace tavrel::webrtc {
namespace {

// Samples at 48 kHz of one frame for a TOC configuration number.
uint32_t FrameSamples(uint8_t config) {
  if (config < 12) {  // SILK: 10, 20, 40, 60 ms
    static constexpr uint32_t kSilk[4] = {480, 960, 1920, 2880};
    return kSilk[config % 4];
  }
  if (config < 16) return config % 2 == 0 ? 480 : 960;  // hybrid: 10, 20 ms
  static constexpr uint32_t kCelt[4] = {120, 240, 480, 960};  // 2.5 to 20 ms
  return kCelt[config % 4];
}

// Reads a frame length (one or two bytes) at data[at]; advances `at`.
std::optional<size_t> FrameLength(std::span<const uint8_t> data, size_t& at) {
  if (at >= data.size()) return std::nullopt;
  size_t first = data[at++];
  if (first < 252) return first;
  if (at >= data.size()) return std::nullopt;
  return first + 4 * size_t{data[at++]};
}

}  // namespace

std::optional<uint32_t> OpusSamples(std::span<const uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  uint8_t toc = packet[0];
  uint32_t per_frame = FrameSamples(toc >> 3);
  size_t rest = packet.size() - 1;
  switch (toc & 0x03) {
    case 0:
      return per_frame;
    case 1:  // two frames of equal size
      if (rest % 2 != 0) return std::nullopt;
      return 2 * per_frame;
    case 2: {  // two frames, the first's length coded
      size_t at = 1;
      auto first = FrameLength(packet, at);
      if (!first || *first > packet.size() - at) return std::nullopt;
      return 2 * per_frame;
    }
    default: {  // code 3: frame count byte
      if (rest < 1) return std::nullopt;
      uint32_t count = packet[1] & 0x3F;
      uint32_t total = count * per_frame;
      if (count == 0 || total > 5760) return std::nullopt;  // at most 120 ms
      return total;
    }
  }
}

std::optional<uint32_t> OpusPacketizer::Next(std::span<const uint8_t> packet) {
  auto samples = OpusSamples(packet);
  if (!samples) return std::nullopt;
  uint32_t ts = next_;
  next_ += *samples;
  return ts;
}

}  // namespace tavrel::webrtc
