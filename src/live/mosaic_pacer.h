// One mosaic viewer's packet pacer: spreads the RTP packets of each access
// unit over time through a token bucket (40 ms of data, at least two full
// packets) instead of sending them in one burst. A viewer more than 3 s
// behind loses its queue and is asked for a keyframe instead.
//
// Threading: Push and Close from any thread, never blocking. Draining runs
// on the engine's TimerQueue, at most one drain per pacer at a time, so no
// thread sleeps per viewer. `write` and `overrun` run on that queue's thread
// without the pacer's lock. The TimerQueue and clock must outlive the pacer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/clock.h"
#include "live/timer_queue.h"

namespace tavrel::live {

// One packet as the viewer's track sender takes it: the sender numbers it
// and stamps its abs-send-time when it really leaves.
struct MosaicPacket {
  std::vector<uint8_t> payload;
  uint32_t timestamp = 0;
  bool marker = false;
};

inline constexpr int64_t kMinPaceRate = 120000;

class MosaicPacer {
 public:
  using Write = std::function<void(const MosaicPacket&)>;
  MosaicPacer(TimerQueue& timers, base::Clock& clock, Write write, std::function<void()> overrun);
  ~MosaicPacer();  // closes
  MosaicPacer(const MosaicPacer&) = delete;
  MosaicPacer& operator=(const MosaicPacer&) = delete;

  // Queues one access unit's packets (in order) to leave at `rate` bits/s
  // (at least kMinPaceRate). Nothing after Close.
  void Push(std::vector<MosaicPacket> packets, int64_t rate);
  // Throws away what is queued; nothing is sent once it returns (it waits
  // for a packet being written, so it must not be called from `write`).
  void Close();

  // Payload bytes waiting.
  int64_t queued_bytes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tavrel::live
