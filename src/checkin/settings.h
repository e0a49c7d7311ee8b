// The check-in settings: the recognition threshold of check-ins, dwell,
// absence, door and gesture timings, each with its inclusive range.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/json_fwd.h"

namespace tavrel::checkin {

struct Settings {
  double threshold = 0.75;
  int64_t min_dwell_seconds = 10;
  int64_t absent_minutes = 30;
  int64_t door_window_seconds = 10;
  int64_t gesture_hold_ms = 1500;
  int64_t gesture_cooldown_seconds = 60;

  // Throws kErrInvalid with the first value out of range, in field order.
  void Validate() const;

  bool operator==(const Settings&) const = default;
};

// {"threshold", "min_dwell_seconds", ...} in field order.
json::OrderedJson SettingsJSON(const Settings& s);
// A stored settings object decoded into a zero-valued record (absent
// members stay 0): strict types, unknown members ignored. Throws
// json::DecodeError for text that is not such an object.
Settings DecodeSettings(std::string_view text);

}  // namespace tavrel::checkin
