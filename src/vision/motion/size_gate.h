// Wakes an idle camera from the sizes of its compressed packets: a packet
// far larger than the recent median, several times in a row, means
// something changed in the picture before any of it is decoded.
//
// Threading: none inside; the caller serialises Observe and Reset (the
// pipeline holds its per-camera lock). Times are the packets' Unix
// milliseconds. The window holds at most kMaxSamples samples, kept in
// arrival order with a moving head (compacted when half is spent) and as a
// sorted list, so Observe allocates nothing once the window has filled and
// the median is one index lookup.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace tavrel::vision::motion {

struct SizeGateConfig {
  double factor = 0;                    // a packet is large above median * factor; not above 0: 2.5
  std::chrono::milliseconds window{0};  // samples older than this leave; not positive: 30 s
  int consecutive = 0;                  // large packets in a row that open the gate; 0 or less: 2
  int min_samples = 0;                  // samples needed before the gate can open; 0 or less: 20

  SizeGateConfig WithDefaults() const;
};

class SizeGate {
 public:
  static constexpr size_t kMaxSamples = 4096;

  explicit SizeGate(const SizeGateConfig& cfg);

  // True when this packet completes (or continues) a run of `consecutive`
  // large packets. Large packets stay out of the window. A skipped packet
  // or a negative size changes nothing and answers false.
  bool Observe(int64_t t_ms, int64_t size, bool skip = false);
  // Empties the window and the run.
  void Reset();

  // Samples in the window.
  size_t count() const { return fifo_.size() - head_; }
  const SizeGateConfig& config() const { return cfg_; }

 private:
  struct Sample {
    int64_t t_ms;
    int64_t size;
  };
  // Removes the oldest sample from the window (fifo and sorted sizes).
  void DropOldest();
  // Moves the head past the oldest sample, compacting when half is spent.
  void PopFifo();

  SizeGateConfig cfg_;
  std::vector<Sample> fifo_;
  size_t head_ = 0;
  std::vector<int64_t> sorted_;
  int run_ = 0;
};

}  // namespace tavrel::vision::motion
