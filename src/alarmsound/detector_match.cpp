// Pulse admission and pattern matching of the Detector.
#include <algorithm>
#include <cmath>
#include <vector>

#include "alarmsound/detector.h"

namespace tavrel::alarmsound {

// One row per kind; times in seconds unless marked.
struct Timing {
  std::string_view kind;
  size_t beeps;
  double on_min, on_max, on_nom;
  double period_min, period_max, period_nom;
  struct Cycle {
    double low, high, nom;
  };
  std::vector<Cycle> cycles;  // tried in order
  double rest_min;
  int64_t keep_alive_ns;
};

namespace {

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr size_t kKeptPulses = 24;
// A quieter copy of a pulse right after it is the room's echo.
constexpr int64_t kEchoWindowNs = 250'000'000;
constexpr double kEchoDropDb = 10;
constexpr double kEchoNearHz = 150;
// The pulses of one alarm come from one sounder: their pitch barely moves.
constexpr double kMaxSpreadHz = 200;

double Seconds(int64_t ns) { return double(ns) / double(kSecondNs); }

template <typename It>
double FreqSpread(It first, It last) {
  auto [lo, hi] = std::minmax_element(first, last, [](const auto& a, const auto& b) { return a.freq < b.freq; });
  return hi->freq - lo->freq;
}

const std::vector<Timing>& Timings() {
  // The temporal-three (ISO 8201) and temporal-four patterns with the
  // tolerances real sounders need; CO alarms pause 5 s, or 60 s after a few
  // minutes of sounding.
  static const std::vector<Timing> table = {
      {kSmoke, 3, 0.3, 0.8, 0.5, 0.8, 1.2, 1.0, {{1.6, 2.6, 2.0}}, 0.9, 15 * kSecondNs},
      {kCo, 4, 0.05, 0.24, 0.1, 0.14, 0.26, 0.2, {{4.4, 6.2, 5.1}, {53, 67, 60.1}}, 2.5, 80 * kSecondNs},
  };
  return table;
}

}  // namespace

void Detector::AddPulse(const RawPulse& p, std::vector<Detection>& out) {
  if (!pulses_.empty()) {
    const RawPulse& last = pulses_.back();
    if (p.start - last.end <= kEchoWindowNs && p.level <= last.level - kEchoDropDb &&
        std::abs(p.freq - last.freq) <= kEchoNearHz)
      return;
  }
  ++stats_.pulses;
  pulses_.push_back(p);
  if (pulses_.size() > kKeptPulses) pulses_.pop_front();
  const auto& timings = Timings();
  for (size_t k = 0; k < timings.size(); ++k) {
    Detection d;
    if (!Match(timings[k], k, d)) continue;
    last_[k] = d.end_ns;
    ++stats_.detections;
    out.push_back(std::move(d));
  }
}

bool Detector::Match(const Timing& tm, size_t kind_index, Detection& d) const {
  const size_t n = pulses_.size(), b = tm.beeps;
  if (n < b) return false;

  // The group check: pulse lengths and periods within range, one pitch.
  auto group = [&](size_t first, double& score) {
    score = 0;
    for (size_t i = first; i < first + b; ++i) {
      const double on = Seconds(pulses_[i].end - pulses_[i].start);
      if (on < tm.on_min || on > tm.on_max) return false;
      score += std::min(1.0, std::abs(on - tm.on_nom) / tm.on_nom) * 0.5;
      if (i == first) continue;
      const double period = Seconds(pulses_[i].start - pulses_[i - 1].start);
      if (period < tm.period_min || period > tm.period_max) return false;
      score += std::abs(period - tm.period_nom) / tm.period_nom;
    }
    return FreqSpread(pulses_.begin() + first, pulses_.begin() + first + b) <= kMaxSpreadHz;
  };
  // Silence before the pulse at index i (i > 0).
  auto rested = [&](size_t i) { return Seconds(pulses_[i].start - pulses_[i - 1].end) >= tm.rest_min; };

  const size_t cur = n - b;
  double cur_score = 0;
  if (!group(cur, cur_score)) return false;
  if (n > b && !rested(cur)) return false;

  auto fill = [&](size_t first, double x, int cycles) {
    double freq_sum = 0, level_sum = 0;
    for (size_t i = first; i < n; ++i) {
      freq_sum += pulses_[i].freq;
      level_sum += pulses_[i].level;
    }
    const double count = double(n - first);
    d.kind = std::string(tm.kind);
    d.start_ns = pulses_[first].start;
    d.end_ns = pulses_[n - 1].end;
    d.freq_hz = std::round(freq_sum / count);
    d.level_dbfs = std::round(10 * level_sum / count) / 10;
    d.cycles = cycles;
    d.continuation = cycles == 1;
    d.confidence = std::round(100 * std::clamp(1 - x, 0.5, 0.99)) / 100;
  };

  if (n >= 2 * b) {
    const size_t prev = n - 2 * b;
    double prev_score = 0;
    if (group(prev, prev_score) && (n == 2 * b || rested(prev)) &&
        FreqSpread(pulses_.begin() + prev, pulses_.end()) <= kMaxSpreadHz) {
      const double e = Seconds(pulses_[cur].start - pulses_[cur - 1].start);
      for (const auto& c : tm.cycles) {
        if (e < c.low || e > c.high) continue;
        const double cycle_score = std::abs(e - c.nom) / c.nom;
        fill(prev, (cur_score + prev_score + cycle_score) / double(4 * b - 1), 2);
        return true;
      }
    }
  }
  const int64_t last = last_[kind_index];
  if (last >= 0 && last < pulses_[cur].start && pulses_[cur].start - last <= tm.keep_alive_ns) {
    fill(cur, cur_score / double(2 * b - 1), 1);
    return true;
  }
  return false;
}

}  // namespace tavrel::alarmsound
