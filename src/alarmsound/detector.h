// The alarm sound detector: finds the beep pattern of a smoke alarm
// (temporal-three, label "t3") and of a carbon-monoxide alarm (temporal-four,
// label "t4") in a stream of 16-bit mono samples.
//
// A Detector is owned by one caller at a time and never fails once built: it
// has no threads, files or clocks. All its times are nanosecond spans counted
// from the first sample written to it. Its numbers do not depend on how the
// compiler may reorder floating point: the package is built with strict
// floating-point semantics (see CMakeLists.txt).
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrel::alarmsound {

struct Timing;  // one kind's pattern timing, private to the detector

// Detector kinds, tried in this order wherever kinds are tried in turn.
inline constexpr std::string_view kSmoke = "smoke";
inline constexpr std::string_view kCo = "co";
// "t4" for "co", "t3" for any other kind.
std::string_view Pattern(std::string_view kind);

// New refuses a rate outside [kMinSampleRate, kMaxSampleRate]: below it no
// analysis bin reaches the alarm band; above it a stream claiming a huge clock
// rate would make the frame buffers huge.
inline constexpr Sentinel kErrUnsupportedRate{"alarmsound: unsupported sample rate"};
inline constexpr int64_t kMinSampleRate = 5625;
inline constexpr int64_t kMaxSampleRate = 192000;

// A field left at exactly 0 takes its default.
struct Config {
  int64_t sample_rate = 0;     // Hz of the samples given to Write; required
  double min_hz = 0;           // lower edge of the alarm band; default 2700
  double max_hz = 0;           // upper edge of the alarm band; default 3700
  double min_level_dbfs = 0;   // least level of a tone frame; default -60
  double min_tonality_db = 0;  // least lead of the peak over the reference; default 10
};

struct Pulse {
  int64_t start_ns = 0;
  int64_t end_ns = 0;
  double freq_hz = 0;     // rounded to a whole Hz
  double level_dbfs = 0;  // rounded to 0.1
};

struct Detection {
  std::string kind;  // kSmoke or kCo
  int64_t start_ns = 0;
  int64_t end_ns = 0;
  double freq_hz = 0;     // mean pulse frequency, whole Hz
  double level_dbfs = 0;  // mean pulse level, rounded to 0.1
  int cycles = 0;         // 2 for a full match of two groups, 1 for a continuation
  bool continuation = false;
  double confidence = 0;  // 0.5 to 0.99, two decimals
};

struct Stats {
  double seconds = 0;
  int64_t frames = 0;
  int64_t tone_frames = 0;
  int64_t pulses = 0;
  double level_dbfs = 0;  // median frame level, rounded to 0.1; -infinity before any frame
  double max_tonality_db = 0;
  int64_t detections = 0;
};

class Detector {
 public:
  // Throws kErrUnsupportedRate for a rate outside the accepted range, and
  // base Error for a band that holds no analysis bin.
  explicit Detector(const Config& config);

  int64_t sample_rate() const { return cfg_.sample_rate; }
  // Frequencies of the analysis bins, ascending.
  const std::vector<double>& bins() const { return freqs_; }
  int frame_samples() const { return win_; }
  int hop_samples() const { return hop_; }

  // Consumes the samples; returns every detection they completed, in order.
  std::vector<Detection> Write(std::span<const int16_t> samples);
  // The span covered by the samples written so far, in nanoseconds.
  int64_t Elapsed() const;
  // The kept pulses (at most 24), oldest first.
  std::vector<Pulse> Pulses() const;
  Stats GetStats() const;

 private:
  struct RawPulse {
    int64_t start = 0;
    int64_t end = 0;
    double freq = 0;
    double level = 0;
  };
  void Analyse(const double* x, int64_t t, std::vector<Detection>& out);
  void Track(int64_t t, bool tone, double freq, double level, std::vector<Detection>& out);
  void StartCandidate(int64_t t, double freq, double level);
  void AddPulse(const RawPulse& p, std::vector<Detection>& out);
  bool Match(const Timing& timing, size_t kind_index, Detection& d) const;

  Config cfg_;
  int win_ = 0;
  int hop_ = 0;
  int64_t half_hop_ns_ = 0;
  std::vector<double> window_;
  double wsum_ = 0;
  double level_offset_db_ = 0;
  std::vector<double> freqs_;
  std::vector<double> coeffs_;
  size_t band_lo_ = 0;
  size_t band_hi_ = 0;

  std::vector<double> buf_;
  int64_t pos_ = 0;
  double floor_ = 0;
  bool floor_set_ = false;
  std::vector<double> windowed_;  // per-frame scratch
  std::vector<double> powers_;
  std::vector<double> refs_;

  Stats stats_;
  double max_tonality_ = 0;
  std::vector<double> levels_;
  size_t levels_pos_ = 0;

  bool in_pulse_ = false;
  bool tail_on_ = false;
  double tail_freq_ = 0;
  double tail_level_ = 0;
  RawPulse cur_;
  int cur_n_ = 0;
  double cur_sum_ = 0;
  int off_frames_ = 0;
  int on_frames_ = 0;
  std::deque<RawPulse> pulses_;
  int64_t last_[2] = {-1, -1};  // per kind (smoke, co): end of its latest detection; -1 when none
};

}  // namespace tavrel::alarmsound
