// A record that outside input can repeat at will (a refused request, a
// wrong setup code, a connection from outside the home network) written at
// most once a period, so a flood cannot push the rest of the log out of its
// rotating file.
//
// The first occurrence is written at once; those that follow within the
// period are only counted, and the first one after it is written with
// "repeated=N", the count since the last line. Any thread may call Write.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/log.h"

namespace tavrel::log {

inline constexpr int64_t kLimitPeriodMs = 10'000;

class Limited {
 public:
  Limited(Level level, std::string message, const base::Clock& clock = base::SystemClock(),
          int64_t period_ms = kLimitPeriodMs)
      : level_(level), message_(std::move(message)), clock_(clock), period_ms_(period_ms) {}
  Limited(const Limited&) = delete;
  Limited& operator=(const Limited&) = delete;

  // Writes the record, or counts it while the period since the last one
  // written runs.
  void Write(std::initializer_list<Attr> attrs = {});

 private:
  const Level level_;
  const std::string message_;
  const base::Clock& clock_;
  const int64_t period_ms_;

  std::mutex mu_;  // guards the two below
  int64_t last_ms_ = 0;
  uint64_t repeated_ = 0;  // counted since the last line written
};

}  // namespace tavrel::log
