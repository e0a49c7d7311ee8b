#include "webrtc/turn_framing.h"

#include "webrtc/rtp_bytes.h"

namespace tavrel::webrtc {
namespace {
constexpr size_t kMaxBuffered = 256 * 1024;
}

bool IsChannelData(std::span<const uint8_t> b) { return b.size() >= 4 && b[0] >= 0x40 && b[0] <= 0x4F; }

bool TurnFramer::Append(std::span<const uint8_t> bytes) {
  if (broken_ || buffer_.size() + bytes.size() > kMaxBuffered) return !(broken_ = true);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return true;
}

std::optional<std::vector<uint8_t>> TurnFramer::Next() {
  if (broken_ || buffer_.size() < 4) return std::nullopt;
  const size_t length = Get16(buffer_.data() + 2);
  size_t keep;
  size_t total;
  if (IsChannelData(buffer_)) {
    keep = 4 + length;
    total = (keep + 3) & ~size_t{3};
  } else if ((buffer_[0] & 0xC0) == 0) {
    keep = total = 20 + length;
  } else {
    broken_ = true;
    return std::nullopt;
  }
  if (buffer_.size() < total) return std::nullopt;
  std::vector<uint8_t> out(buffer_.begin(), buffer_.begin() + static_cast<long>(keep));
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(total));
  return out;
}

}  // namespace tavrel::webrtc
