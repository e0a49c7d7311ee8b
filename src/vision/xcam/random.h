// The package's one pseudo-random source: xoshiro256** seeded through
// SplitMix64, with standard normal values by Marsaglia's polar method.
//
// Our own rather than <random>'s distributions, whose algorithms differ
// between standard libraries, and with the logarithm of strict_math.h, so
// the same seed gives the same bits on every machine. Not thread-safe; one per computation.
#pragma once

#include <cstdint>

namespace tavrel::xcam {

class Random {
 public:
  explicit Random(uint64_t seed);
  uint64_t Next();
  // Uniform in [0, 1), 53 bits.
  double Uniform();
  // Standard normal.
  double Normal();

 private:
  uint64_t s_[4];
  double spare_ = 0;
  bool has_spare_ = false;
};

}  // namespace tavrel::xcam
