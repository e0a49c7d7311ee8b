// What a slot counts of the frames it shows (either kind), kept under the
// slot's lock: the once-a-second bitrate and frame rate, stalls, and the
// picture size from the first keyframe of a new picture.
#pragma once

#include <cstdint>

#include "live/frame.h"
#include "live/slot_state.h"

namespace tavrel::live {

struct SlotMeter {
  // No more than 3 s between frames while "live".
  static constexpr int64_t kStallMs = 3000;

  // A frame shown: the state is "live" with the frame's codec, and the
  // first keyframe after Restart gives the picture size. True when the
  // viewer is to be told at once (it went live, or the size was taken).
  bool Count(SlotState& st, const Frame& frame, int64_t now_ms);
  // Once a second: bitrate and frame rate of the last second, "stalled"
  // after 3 s without a frame. False (nothing done) unless live or stalled.
  bool Tick(SlotState& st, int64_t now_ms);
  // A new picture: counts restart and the next keyframe sets the size.
  void Restart();

  int64_t last_ms = 0;
  int64_t bytes = 0;
  int frames = 0;
  bool size_taken = false;
};

// The state of a closed slot: "closed", no rates.
void MarkClosed(SlotState& st);

}  // namespace tavrel::live
