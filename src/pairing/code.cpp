#include "pairing/code.h"

#include <fmt/format.h>

#include "base/ids.h"

namespace tavrel::pairing {
namespace {

constexpr uint32_t kCodes = 100'000'000;
// The largest multiple of kCodes that fits in 32 bits: draws at or above it
// are redrawn so every code is equally likely.
constexpr uint64_t kLimit = (uint64_t{1} << 32) / kCodes * kCodes;

uint32_t Draw(const RandomSource& random) {
  for (;;) {
    uint8_t b[4];
    random(b, sizeof b);
    uint32_t v = uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    if (v < kLimit) return v % kCodes;
  }
}

}  // namespace

bool IsGuessableCode(std::string_view code) {
  if (code.size() < 2) return false;
  int step = code[1] - code[0];
  if (step < -1 || step > 1) return false;
  for (size_t i = 2; i < code.size(); ++i) {
    if (code[i] - code[i - 1] != step) return false;
  }
  return true;
}

std::string NewCode(const RandomSource& random) {
  for (;;) {
    std::string code = fmt::format("{:08d}", Draw(random));
    if (!IsGuessableCode(code)) return code;
  }
}

std::string NewCode() {
  return NewCode([](uint8_t* out, size_t size) { base::RandomBytes(out, size); });
}

}  // namespace tavrel::pairing
