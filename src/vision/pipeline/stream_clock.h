// Relates a stream's 90 kHz packet timestamps to their arrival times: the
// unwrapped media clock, the arrival gaps, and how late each packet came
// compared with the best of the last 10 to 20 s. Frame times come from it.
//
// Threading: one lock of its own; the packet task observes, the camera's
// task asks for lateness and the last packet. Constant work per packet.
// Times are Unix nanoseconds from the caller; any values are accepted
// (arithmetic is 128-bit and results saturate), so odd timestamps only
// restart the window and lateness is never negative.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>

namespace tavrel::vision::pipeline {

using Nanos = std::chrono::nanoseconds;

class StreamClock {
 public:
  struct Step {
    Nanos gap{0};        // arrival gap to the previous packet (0 for the first)
    Nanos media_gap{0};  // timestamp step in time (0 for the first)
    Nanos lateness{0};   // this packet's offset above the base, never negative
  };

  Step Observe(int64_t now_ns, uint32_t ts);
  // How late a picture with timestamp ts is at t; 0 before the first
  // packet, never negative.
  Nanos Lateness(int64_t t_ns, uint32_t ts) const;
  // Arrival time and timestamp of the last packet ({0, 0} before one).
  std::pair<int64_t, uint32_t> LastPacket() const;
  // Packets observed and the largest gap since last cleared.
  std::pair<uint64_t, Nanos> Snapshot() const;
  // Forgets the last packet and the window, keeping the media clock and the
  // minima.
  void Reset();
  void ResetMaxGap();

 private:
  using Wide = __int128;
  Wide OffsetLocked(int64_t at_ns, Wide ext) const;
  Wide BaseLocked() const;

  mutable std::mutex mu_;  // guards everything below
  int64_t last_at_ns_ = 0;
  uint32_t last_ts_ = 0;
  bool have_last_ = false;
  Wide ext_ = 0;  // sum of signed timestamp steps, 90 kHz units
  Wide min_cur_ = 0, min_prev_ = 0;
  bool have_prev_ = false;
  int64_t win_start_ns_ = 0;
  bool have_window_ = false;
  Wide max_gap_ = 0;
  uint64_t packets_ = 0;
};

// Frame time: arrival minus lateness when 0 < lateness < 3 s, else arrival.
int64_t FrameTime(int64_t arrival_ns, Nanos lateness);

}  // namespace tavrel::vision::pipeline
