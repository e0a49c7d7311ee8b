// The six-second history of a talk call's two sides in 20 ms bins, a ring
// of 300 preallocated slots: the loudest frame the viewer sent and the
// camera's sound heard in each bin, whether the viewer's voice was in it
// and whether that voice went to the camera's speaker. Not locked: the
// owner (DuplexCall) serialises every use.
#pragma once

#include <array>
#include <cstdint>

namespace tavrel::worker {

class DuplexMeter {
 public:
  static constexpr int kBins = 300;
  static constexpr int64_t kBinNs = 20'000'000;
  static constexpr double kEmpty = -999;  // a bin without data

  DuplexMeter();

  // Each operation first moves the ring on to the bin of t (elapsed ns),
  // clearing the bins it passes; a bin outside the ring is not written.
  void Sent(int64_t t, bool voiced, double lvl, double floor);
  void Wrote(int64_t t);
  void Heard(int64_t t, double lvl);
  // Whether at least 90 % of the newest d (at most the whole ring) carry
  // no camera sound.
  bool DeadFor(int64_t t, int64_t d);
  void Advance(int64_t t);

  // The ring's bin i (0 oldest .. 299 newest) after Advance.
  int Slot(int i) const;
  int64_t last() const { return last_; }
  double sent_floor() const { return sent_floor_; }
  const std::array<double, kBins>& sent() const { return sent_; }
  const std::array<double, kBins>& heard() const { return heard_; }
  const std::array<bool, kBins>& voice() const { return voice_; }
  const std::array<bool, kBins>& wrote() const { return wrote_; }

 private:
  // The slot of t's bin when it may be written; -1 otherwise.
  int Writable(int64_t t);

  std::array<double, kBins> sent_, heard_;
  std::array<bool, kBins> voice_, wrote_;
  int64_t last_ = -1;  // newest bin number
  double sent_floor_ = 0;
};

// Whether a heard level counts as no camera sound.
inline bool Missing(double heard) { return heard == DuplexMeter::kEmpty || heard <= -100; }

}  // namespace tavrel::worker
