// Held pictures: ffmpeg keeping a decoded picture back until more input
// arrives, which adds a whole packet interval of delay to every picture.
#pragma once

#include <cstdint>

namespace tavrel::decode {

inline constexpr int kHeldRun = 20;  // held pictures in a row that call for a cure

// True when the picture came out right after a newer packet was written
// (within 15 ms) although its own packet went in well before (30 ms or
// more) and nothing after it went in with it: ffmpeg waited for the next
// packet to release it. Packets written together (a burst, or a backlog
// behind a full pipe) come out late because ffmpeg is behind, not holding:
// `next_fed_ms` is the packet written after this one.
bool HeldPicture(int64_t this_fed_ms, int64_t next_fed_ms, int64_t newest_fed_ms, int64_t now_ms);

class HoldTracker {
 public:
  enum class Cure { kNone, kRestart, kReopen };
  // One picture. After kHeldRun held pictures in a row: a restart, or, when
  // the last restart for this was under 300 s ago and the owner can reopen
  // the stream, a reopen instead (then a restart again next time).
  Cure Step(bool held, int64_t now_ms, bool can_reopen);

 private:
  int run_ = 0;
  int64_t restart_at_ms_ = 0;  // 0: none
};

}  // namespace tavrel::decode
