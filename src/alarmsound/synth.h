// A small synthesiser of alarm sound: a known smoke or CO alarm, mixed into
// recorded camera sound by the self-test. Nothing here fails; samples that
// would fall outside a buffer are skipped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tavrel::alarmsound {

struct Alarm {
  std::string kind;  // kSmoke or kCo
  int64_t sample_rate = 8000;
  double freq_hz = 0;     // 0: 3100
  double level_dbfs = 0;  // 0: -20
  int cycles = 0;         // 0: 3
  double scale = 0;       // factor on all durations; 0: 1
  bool long_pause = false;  // the CO pause is 60 s instead of 5 s
  bool with_echo = false;   // add the room echo
  double lead_seconds = 0;  // silence before the first beep

  // The alarm in units of 16-bit sample values (full scale 32767).
  std::vector<double> Samples() const;
};

// Adds one beep (5 ms ramps; with harmonics, a band-limited square-like
// wave) to out in place.
void Tone(std::vector<double>& out, int64_t rate, bool harmonics, double start_s, double duration_s, double freq_hz,
          double amplitude);

// The samples with a fixed room echo (five delayed, attenuated copies).
std::vector<double> Echo(std::span<const double> in, int64_t rate);

// Adds src, scaled by gain_db, into dst from index offset on, clipping to
// 16 bits and rounding to the nearest; what does not fit is dropped.
void Mix(std::vector<int16_t>& dst, std::span<const double> src, int64_t offset, double gain_db);

}  // namespace tavrel::alarmsound
