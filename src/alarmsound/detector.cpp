#include "alarmsound/detector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace tavrel::alarmsound {
namespace {

constexpr int64_t kSecondNs = 1'000'000'000;
constexpr double kDefaultMinHz = 2700;
constexpr double kDefaultMaxHz = 3700;
constexpr double kDefaultMinLevelDbfs = -60;
constexpr double kDefaultMinTonalityDb = 10;
// Bins reach 200 Hz beyond the band on both sides so the reference level is
// measured off the tone, 50 Hz apart (a 20 ms frame resolves about 50 Hz).
constexpr double kBinMargin = 200;
constexpr double kBinStep = 50;
// Bins stop short of Nyquist, where the Goertzel power folds over.
constexpr double kBinTopOfRate = 0.48;
constexpr double kEps = 1e-9;
constexpr double kNearHz = 150;
constexpr size_t kLevelRing = 512;
// The floor follows quiet at once and loud sound slowly (0.2 % of the gap a
// frame), so a beep stands out above it while a steady hum sinks into it.
constexpr double kFloorRise = 0.002;
constexpr double kToneOverFloorDb = 6;
constexpr double kPulseDropDb = 12;
constexpr double kReverbDb = 6;
constexpr int64_t kMinPulseNs = 40'000'000;
constexpr size_t kLanes = 8;

double Db(double p) { return p > 1e-12 ? 10 * std::log10(p) : 10 * std::log10(1e-12) - 120; }

// Exact n / rate seconds in nanoseconds, truncated, without overflow for
// streams that run for years.
int64_t SamplesToNs(int64_t n, int64_t rate) { return n / rate * kSecondNs + n % rate * kSecondNs / rate; }

double Round1(double v) { return std::round(10 * v) / 10; }

}  // namespace

std::string_view Pattern(std::string_view kind) { return kind == kCo ? "t4" : "t3"; }

Detector::Detector(const Config& config) : cfg_(config) {
  if (cfg_.sample_rate < kMinSampleRate || cfg_.sample_rate > kMaxSampleRate)
    throw Error::Detailed(kErrUnsupportedRate, ": " + std::to_string(cfg_.sample_rate));
  if (cfg_.min_hz == 0) cfg_.min_hz = kDefaultMinHz;
  if (cfg_.max_hz == 0) cfg_.max_hz = kDefaultMaxHz;
  if (cfg_.min_level_dbfs == 0) cfg_.min_level_dbfs = kDefaultMinLevelDbfs;
  if (cfg_.min_tonality_db == 0) cfg_.min_tonality_db = kDefaultMinTonalityDb;
  const auto rate = double(cfg_.sample_rate);

  win_ = int(cfg_.sample_rate / 50);
  hop_ = int(cfg_.sample_rate / 100);
  half_hop_ns_ = SamplesToNs(hop_, cfg_.sample_rate) / 2;
  window_.resize(win_);
  for (int i = 0; i < win_; ++i) {
    window_[i] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (win_ - 1));
    wsum_ += window_[i];
  }
  level_offset_db_ = 20 * std::log10(2 / (wsum_ * 32768));

  const double top = std::min(cfg_.max_hz + kBinMargin, kBinTopOfRate * rate) + kEps;
  bool lo_found = false;
  for (int k = 0;; ++k) {
    const double f = cfg_.min_hz - kBinMargin + kBinStep * k;
    if (f > top) break;
    if (!lo_found && f >= cfg_.min_hz - kEps) {
      band_lo_ = freqs_.size();
      lo_found = true;
    }
    if (f <= cfg_.max_hz + kEps) band_hi_ = freqs_.size();
    freqs_.push_back(f);
    coeffs_.push_back(2 * std::cos(2 * std::numbers::pi * f / rate));
  }
  if (!lo_found || band_hi_ < band_lo_) throw Error("alarmsound: no analysis bin in the alarm band");
  windowed_.resize(win_);
  powers_.resize(freqs_.size());
  refs_.reserve(freqs_.size());
  levels_.reserve(kLevelRing);
}

std::vector<Detection> Detector::Write(std::span<const int16_t> samples) {
  buf_.insert(buf_.end(), samples.begin(), samples.end());
  std::vector<Detection> out;
  size_t at = 0;
  while (buf_.size() - at >= size_t(win_)) {
    const int64_t t = SamplesToNs(win_ / 2 + pos_, cfg_.sample_rate);
    Analyse(buf_.data() + at, t, out);
    at += hop_;
    pos_ += hop_;
  }
  buf_.erase(buf_.begin(), buf_.begin() + at);
  return out;
}

void Detector::Analyse(const double* x, int64_t t, std::vector<Detection>& out) {
  for (int j = 0; j < win_; ++j) windowed_[j] = x[j] * window_[j];
  // Goertzel: one bin's power per pass, far cheaper than a full spectrum for
  // the few dozen bins around the alarm band. Each recurrence waits on its
  // previous step, so kLanes bins run side by side to fill the pipeline; the
  // operations of every bin stay the same, and so do the results.
  const size_t bins = coeffs_.size();
  for (size_t b0 = 0; b0 < bins; b0 += kLanes) {
    double c[kLanes], s1[kLanes] = {}, s2[kLanes] = {};
    for (size_t k = 0; k < kLanes; ++k) c[k] = b0 + k < bins ? coeffs_[b0 + k] : 0;
    for (int j = 0; j < win_; ++j) {
      const double x = windowed_[j];
      for (size_t k = 0; k < kLanes; ++k) {
        const double v = x + c[k] * s1[k] - s2[k];
        s2[k] = s1[k];
        s1[k] = v;
      }
    }
    for (size_t k = 0; k < kLanes && b0 + k < bins; ++k)
      powers_[b0 + k] = s1[k] * s1[k] + s2[k] * s2[k] - c[k] * s1[k] * s2[k];
  }
  size_t peak = band_lo_;
  for (size_t b = band_lo_ + 1; b <= band_hi_; ++b)
    if (powers_[b] > powers_[peak]) peak = b;
  const double peak_db = Db(powers_[peak]);

  double freq = freqs_[peak];
  if (peak > 0 && peak + 1 < freqs_.size()) {
    // Parabolic interpolation over the dB powers of the neighbours.
    const double a = Db(powers_[peak - 1]), c = Db(powers_[peak + 1]);
    const double d = a - 2 * peak_db + c;
    if (d < 0) freq += kBinStep / 2 * (a - c) / d;
  }

  refs_.clear();
  for (size_t b = 0; b < freqs_.size(); ++b)
    if (std::abs(freqs_[b] - freqs_[peak]) > kNearHz) refs_.push_back(powers_[b]);
  double tonality = 0;
  if (!refs_.empty()) {
    auto mid = refs_.begin() + refs_.size() / 2;
    std::nth_element(refs_.begin(), mid, refs_.end());
    tonality = peak_db - Db(*mid);
  }
  const double level = peak_db + level_offset_db_;

  ++stats_.frames;
  if (levels_.size() < kLevelRing) {
    levels_.push_back(level);
  } else {
    levels_[levels_pos_] = level;
    levels_pos_ = (levels_pos_ + 1) % kLevelRing;
  }
  max_tonality_ = std::max(max_tonality_, tonality);

  if (!floor_set_ || level < floor_) {
    floor_ = level;
    floor_set_ = true;
  } else {
    floor_ += kFloorRise * (level - floor_);
  }
  const bool tone =
      level >= cfg_.min_level_dbfs && tonality >= cfg_.min_tonality_db && level >= floor_ + kToneOverFloorDb;
  if (tone) ++stats_.tone_frames;
  Track(t, tone, freq, level, out);
}

void Detector::StartCandidate(int64_t t, double freq, double level) {
  on_frames_ = 1;
  cur_ = RawPulse{t - half_hop_ns_, t + half_hop_ns_, 0, level};
  cur_n_ = 1;
  cur_sum_ = freq;
}

void Detector::Track(int64_t t, bool tone, double freq, double level, std::vector<Detection>& out) {
  auto near = [](double a, double b) { return std::abs(a - b) <= kNearHz; };
  auto join = [&] {
    cur_.end = t + half_hop_ns_;
    cur_.level = std::max(cur_.level, level);
    ++cur_n_;
    cur_sum_ += freq;
  };
  if (in_pulse_) {
    const double m = cur_sum_ / cur_n_;
    if (tone && level >= cur_.level - kPulseDropDb && near(freq, m)) {
      off_frames_ = 0;
      join();
      return;
    }
    // One stray frame does not end a pulse; two do.
    if (++off_frames_ < 2) return;
    in_pulse_ = false;
    const RawPulse ended{cur_.start, cur_.end, m, cur_.level};
    if (ended.end - ended.start >= kMinPulseNs) AddPulse(ended, out);
    tail_on_ = true;
    tail_freq_ = m;
    tail_level_ = ended.level;
    if (tone && !(near(freq, m) && level < ended.level - kReverbDb))
      StartCandidate(t, freq, level);
    else
      on_frames_ = 0;
    return;
  }
  if (!tone) {
    on_frames_ = 0;
    tail_on_ = false;
    return;
  }
  if (tail_on_ && near(freq, tail_freq_) && level < tail_level_ - kReverbDb) {
    on_frames_ = 0;  // the room still ringing after the last pulse
    return;
  }
  tail_on_ = false;
  if (++on_frames_ == 1 || !near(freq, cur_sum_ / cur_n_)) {
    StartCandidate(t, freq, level);
    return;
  }
  join();
  in_pulse_ = true;
  off_frames_ = 0;
}

int64_t Detector::Elapsed() const { return SamplesToNs(pos_ + int64_t(buf_.size()), cfg_.sample_rate); }

std::vector<Pulse> Detector::Pulses() const {
  std::vector<Pulse> out;
  out.reserve(pulses_.size());
  for (const RawPulse& p : pulses_) out.push_back(Pulse{p.start, p.end, std::round(p.freq), Round1(p.level)});
  return out;
}

Stats Detector::GetStats() const {
  Stats s = stats_;
  s.seconds = double(pos_ + int64_t(buf_.size())) / double(cfg_.sample_rate);
  if (levels_.empty()) {
    s.level_dbfs = -std::numeric_limits<double>::infinity();
  } else {
    std::vector<double> sorted = levels_;
    auto mid = sorted.begin() + sorted.size() / 2;
    std::nth_element(sorted.begin(), mid, sorted.end());
    s.level_dbfs = Round1(*mid);
  }
  s.max_tonality_db = Round1(max_tonality_);
  return s;
}

}  // namespace tavrel::alarmsound
