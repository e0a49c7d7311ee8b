#include "codec/g711.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace tavrel::codec {
namespace {

// G.711 section 3: segment number (0-7) and 4-bit mantissa, with even bits
// inverted (XOR 0x55) and the sign bit set for positive values.
constexpr int16_t AlawToLinear(uint8_t code) {
  const uint8_t a = code ^ 0x55;
  const int segment = (a >> 4) & 7;
  int magnitude = ((a & 0x0f) << 4) + 8;
  if (segment > 0) magnitude = (magnitude + 0x100) << (segment - 1);
  return static_cast<int16_t>((a & 0x80) ? magnitude : -magnitude);
}

// G.711 section 2 (µ-law): bias 0x84 removed after the segment shift.
constexpr int16_t UlawToLinear(uint8_t code) {
  const uint8_t u = static_cast<uint8_t>(~code);
  const int segment = (u >> 4) & 7;
  const int magnitude = ((((u & 0x0f) << 3) + 0x84) << segment) - 0x84;
  return static_cast<int16_t>((u & 0x80) ? -magnitude : magnitude);
}

template <int16_t (*F)(uint8_t)>
constexpr std::array<int16_t, 256> Table() {
  std::array<int16_t, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = F(static_cast<uint8_t>(i));
  return t;
}

constexpr auto kAlaw = Table<AlawToLinear>();
constexpr auto kUlaw = Table<UlawToLinear>();

}  // namespace

uint8_t AlawEncode(int16_t sample) {
  const uint8_t sign = sample < 0 ? 0x80 : 0;
  // -32768 has no positive twin in 16 bits: taken as 32767 so it lands in
  // the top segment instead of wrapping to silence.
  const int magnitude = std::min(std::abs(int{sample}), 32767);
  int segment = 0;
  for (int bit = 14; bit >= 8; --bit) {
    if (magnitude & (1 << bit)) {
      segment = bit - 7;
      break;
    }
  }
  const int mantissa = segment == 0 ? (magnitude >> 4) & 15 : (magnitude >> (segment + 3)) & 15;
  return static_cast<uint8_t>((sign | segment << 4 | mantissa) ^ 0xD5);
}

int16_t AlawDecode(uint8_t code) { return kAlaw[code]; }
int16_t UlawDecode(uint8_t code) { return kUlaw[code]; }

void AppendAlawAsPcm16Le(std::span<const uint8_t> alaw, std::vector<uint8_t>& out) {
  const size_t at = out.size();
  out.resize(at + 2 * alaw.size());
  uint8_t* p = out.data() + at;
  for (uint8_t code : alaw) {
    const auto v = static_cast<uint16_t>(kAlaw[code]);
    *p++ = static_cast<uint8_t>(v);
    *p++ = static_cast<uint8_t>(v >> 8);
  }
}

}  // namespace tavrel::codec
