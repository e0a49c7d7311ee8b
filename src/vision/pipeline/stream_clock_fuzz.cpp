// Runs of (arrival, timestamp) pairs through a stream clock: no undefined
// arithmetic for any values, and lateness never negative.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "vision/pipeline/stream_clock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tavrel::vision::pipeline::StreamClock;
  StreamClock clk;
  int64_t t = 0;
  while (size >= 12) {
    int64_t step;
    uint32_t ts;
    std::memcpy(&step, data, 8);
    std::memcpy(&ts, data + 8, 4);
    data += 12;
    size -= 12;
    // Arrival times wander anywhere, including backwards and to the ends
    // of the range.
    t = static_cast<int64_t>(static_cast<uint64_t>(t) + static_cast<uint64_t>(step));
    StreamClock::Step s = clk.Observe(t, ts);
    if (s.lateness.count() < 0) std::abort();
    if (clk.Lateness(t, ts ^ 0x5555u).count() < 0) std::abort();
  }
  return 0;
}
