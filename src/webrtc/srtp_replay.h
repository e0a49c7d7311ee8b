// Packet indices of one SRTP stream (RFC 3711 section 3.3): the 48-bit
// RTP index guessed from a sequence number, and the window of recent
// indices that refuses replays. Plain values, no I/O; the session that
// owns them guards them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tavrel::webrtc {

// The largest replay window a stream keeps, in packets.
inline constexpr size_t kMaxReplayWindow = 1024;

// The index of sequence number `seq` closest to `highest` (RFC 3711
// appendix A). Until the highest index passes 2^15 the rollover counter
// is taken as 0, so a stream starting just below 2^16 is not read as the
// end of rollover 2^32-1.
uint64_t EstimateRtpIndex(uint64_t highest, uint16_t seq);

class ReplayWindow {
 public:
  enum class Verdict { kFresh, kReplayed, kTooOld };

  // `packets` is a multiple of 64, at most kMaxReplayWindow.
  explicit ReplayWindow(size_t packets);

  // kFresh for an index above the highest or one inside the window not
  // seen yet; kTooOld for one `packets` or more below the highest.
  Verdict Check(uint64_t index) const;
  // Notes an index Check found fresh.
  void Add(uint64_t index);
  uint64_t highest() const { return highest_; }

 private:
  bool Seen(uint64_t index) const;

  size_t packets_;
  uint64_t highest_ = 0;
  std::array<uint64_t, kMaxReplayWindow / 64> seen_{};  // bit index % packets_
};

}  // namespace tavrel::webrtc
