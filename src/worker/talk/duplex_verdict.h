// The verdict of a talk call's duplex analysis over its history: "full"
// (no echo), "echo" with its delay, or "alternate" (the camera mutes its
// microphone while its speaker plays), with "open mute" when the camera
// stays silent for as long as its speaker is open.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "worker/talk/duplex_meter.h"

namespace tavrel::worker {

struct DuplexVerdict {
  std::string state;  // "full", "echo" or "alternate"
  int64_t echo_ms = 0;
  bool open_mute = false;
};

using DuplexSeries = std::array<double, DuplexMeter::kBins>;
using DuplexFlags = std::array<bool, DuplexMeter::kBins>;

// Lags tried, in bins (60 ms to 1.5 s).
inline constexpr int kMinLag = 3;
inline constexpr int kMaxLag = 75;

// Over the first min(length) elements; 0 for at most one element or when
// either series does not vary.
double Pearson(std::span<const double> x, std::span<const double> y);
// The element at index size / 2 of the sorted values (which it sorts);
// values must not be empty.
double UpperMedian(std::span<double> values);
// Pearson of the pairs (s[i], h[k + i]) where s[i] > 0 and h[k + i] > -40;
// 0 for fewer than 25 pairs.
double Inner(const DuplexSeries& s, const DuplexSeries& h, int k);
// Whether the camera's sound (r, -100 where missing) goes quiet some lag
// after the bins written to its speaker and rarely otherwise.
bool MutedWhilePlaying(const DuplexFlags& w, const DuplexSeries& r);
// The analysis at t (elapsed ns) after silent_for ns of the viewer's
// silence (0: the open-mute test is off); none with too little data.
std::optional<DuplexVerdict> Analyse(DuplexMeter& meter, int64_t t, int64_t silent_for);

}  // namespace tavrel::worker
