#include "provider/mihome/miss/opus_join.h"

namespace tavrel::provider::mihome::miss {
namespace {

// RFC 6716 3.2: a frame is at most 1275 bytes.
constexpr size_t kMaxFrame = 1275;

bool SingleFrame(std::span<const uint8_t> p) { return !p.empty() && (p[0] & 3) == 0 && p.size() - 1 <= kMaxFrame; }

}  // namespace

std::vector<uint8_t> JoinOpus(std::span<const uint8_t> first, std::span<const uint8_t> second) {
  std::vector<uint8_t> out;
  out.reserve(first.size() + second.size() + 2);
  // The TOC's top six bits (configuration and stereo) are shared by the frames of a packet.
  if (!SingleFrame(first) || !SingleFrame(second) || (first[0] >> 2) != (second[0] >> 2)) {
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
  }
  const auto a = first.subspan(1), b = second.subspan(1);
  if (a.size() == b.size()) {
    out.push_back(uint8_t(first[0] | 1));
  } else {
    out.push_back(uint8_t(first[0] | 2));
    // 3.2.1: one byte below 252, else 252 + (n & 3) and (n - that) / 4.
    if (a.size() < 252) {
      out.push_back(uint8_t(a.size()));
    } else {
      const size_t lead = 252 + (a.size() & 3);
      out.push_back(uint8_t(lead));
      out.push_back(uint8_t((a.size() - lead) >> 2));
    }
  }
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace tavrel::provider::mihome::miss
