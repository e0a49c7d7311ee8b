#include "webrtc/srtp_replay.h"

#include <cassert>

namespace tavrel::webrtc {

uint64_t EstimateRtpIndex(uint64_t highest, uint16_t seq) {
  constexpr uint64_t kHalf = 0x8000;
  if (highest <= kHalf) return seq;
  uint64_t roc = highest >> 16;
  uint16_t last = static_cast<uint16_t>(highest);
  // A sequence number more than half the space away belongs to the
  // neighbouring rollover.
  if (last < kHalf && seq > last && uint64_t(seq - last) > kHalf) --roc;
  if (last >= kHalf && seq < last - kHalf) ++roc;
  return (roc << 16 | seq) & 0xFFFF'FFFF'FFFF;
}

ReplayWindow::ReplayWindow(size_t packets) : packets_(packets) {
  assert(packets % 64 == 0 && packets > 0 && packets <= kMaxReplayWindow);
}

bool ReplayWindow::Seen(uint64_t index) const {
  size_t bit = index % packets_;
  return (seen_[bit / 64] >> (bit % 64)) & 1;
}

ReplayWindow::Verdict ReplayWindow::Check(uint64_t index) const {
  if (index > highest_) return Verdict::kFresh;
  if (highest_ - index >= packets_) return Verdict::kTooOld;
  return Seen(index) ? Verdict::kReplayed : Verdict::kFresh;
}

void ReplayWindow::Add(uint64_t index) {
  if (index > highest_) {
    if (index - highest_ >= packets_) {
      seen_.fill(0);
    } else {
      // Bits of the indices the window moves past now stand for new ones.
      for (uint64_t i = highest_ + 1; i <= index; ++i) {
        size_t bit = i % packets_;
        seen_[bit / 64] &= ~(uint64_t{1} << (bit % 64));
      }
    }
    highest_ = index;
  }
  size_t bit = index % packets_;
  seen_[bit / 64] |= uint64_t{1} << (bit % 64);
}

}  // namespace tavrel::webrtc
