#include "webrtc/annexb.h"

#include <cstring>

namespace tavrel::webrtc {
namespace {

constexpr size_t kNone = static_cast<size_t>(-1);

// Index of the first 00 00 01 at or after `from`, or kNone.
size_t FindStartCode(std::span<const uint8_t> data, size_t from) {
  const uint8_t* base = data.data();
  size_t i = from;
  while (i + 3 <= data.size()) {
    const void* hit = std::memchr(base + i + 2, 1, data.size() - i - 2);
    if (hit == nullptr) return kNone;
    size_t one = static_cast<size_t>(static_cast<const uint8_t*>(hit) - base);
    if (base[one - 1] == 0 && base[one - 2] == 0) return one - 2;
    i = one - 1;
  }
  return kNone;
}

}  // namespace

std::vector<std::span<const uint8_t>> SplitAnnexB(std::span<const uint8_t> data) {
  std::vector<std::span<const uint8_t>> units;
  size_t code = FindStartCode(data, 0);
  while (code != kNone) {
    size_t start = code + 3;
    size_t next = FindStartCode(data, start);
    size_t end = data.size();
    if (next != kNone) {
      end = next;
      while (end > start && data[end - 1] == 0) --end;
    }
    if (end > start) units.push_back(data.subspan(start, end - start));
    code = next;
  }
  return units;
}

}  // namespace tavrel::webrtc
