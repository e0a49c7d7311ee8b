// The eye distances (pixels of the analysed crop) of the last 256 faces a
// camera found, summarised as median and maximum for its HD statistics.
// Thread-safe: one lock of its own per operation.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace tavrel::vision::pipeline {

class EyeWindow {
 public:
  static constexpr size_t kSize = 256;

  void Add(float v);
  // (median, maximum) of the values held; the median of an even count is
  // the upper middle one; (0, 0) when empty.
  std::array<float, 2> Summary() const;

 private:
  mutable std::mutex mu_;
  std::array<float, kSize> buf_{};
  uint64_t n_ = 0;  // values ever added
};

}  // namespace tavrel::vision::pipeline
