// Wall-clock times of a camera's frames from their 90 kHz RTP timestamps:
// smooth like the timestamps, true to the clock like arrival times. The
// reference moves to a keyframe's arrival when the two drift apart by more
// than half a second; streams whose timestamps repeat or need re-anchoring
// too often fall back to arrival times until reset. Used by one writer task.
#pragma once

#include <cstdint>
#include <deque>

namespace tavrel::recording {

class Anchor {
 public:
  struct Wall {
    int64_t ms = 0;
    bool discontinuity = false;  // the timestamps jumped: end the segment
  };

  // Strictly increasing results until Reset.
  Wall At(uint32_t rtp, bool key, int64_t arrival_ms);
  void Reset() { *this = Anchor(); }

  bool arrival_mode() const { return arrival_; }

 private:
  int64_t Monotonic(int64_t ms);

  bool set_ = false;
  int64_t wall_ms_ = 0;  // wall time of the reference
  int64_t ts_ = 0;       // extended RTP position of the reference
  uint32_t last_ts_ = 0;
  int64_t ext_ = 0;  // extended RTP position of the previous frame
  int64_t last_wall_ = 0;
  bool pending_ = false;
  int same_ = 0;
  bool arrival_ = false;
  std::deque<int64_t> reanchors_;  // arrival times, at most 8
};

}  // namespace tavrel::recording
