// ITU-T G.711: A-law encoding of 16-bit linear samples, and A-law and µ-law
// decoding to 16-bit linear samples. Every byte is a valid code, so nothing
// here fails.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavrel::codec {

// One A-law byte for a 16-bit sample (a zero sample gives 0xD5).
uint8_t AlawEncode(int16_t sample);
int16_t AlawDecode(uint8_t code);
int16_t UlawDecode(uint8_t code);

// Appends each A-law byte as a 16-bit little-endian sample (2 bytes a byte).
void AppendAlawAsPcm16Le(std::span<const uint8_t> alaw, std::vector<uint8_t>& out);

}  // namespace tavrel::codec
