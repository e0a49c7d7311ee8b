#include "checkin/settings.h"

#include <fmt/format.h>

#include "base/json.h"
#include "checkin/errors.h"

namespace tavrel::checkin {
namespace {

void Range(int64_t v, int64_t lo, int64_t hi, std::string_view key) {
  if (v < lo || v > hi) throw Invalid(fmt::format("{} must be {} to {}", key, lo, hi));
}

}  // namespace

void Settings::Validate() const {
  // NaN fails both comparisons' complements, so it is out of range too.
  if (!(threshold >= 0 && threshold <= 1)) throw Invalid("threshold must be 0 to 1");
  Range(min_dwell_seconds, 0, 300, "min_dwell_seconds");
  Range(absent_minutes, 5, 480, "absent_minutes");
  Range(door_window_seconds, 2, 60, "door_window_seconds");
  Range(gesture_hold_ms, 1000, 3000, "gesture_hold_ms");
  Range(gesture_cooldown_seconds, 10, 600, "gesture_cooldown_seconds");
}

json::OrderedJson SettingsJSON(const Settings& s) {
  json::OrderedJson j = json::OrderedJson::object();
  j["threshold"] = s.threshold;
  j["min_dwell_seconds"] = s.min_dwell_seconds;
  j["absent_minutes"] = s.absent_minutes;
  j["door_window_seconds"] = s.door_window_seconds;
  j["gesture_hold_ms"] = s.gesture_hold_ms;
  j["gesture_cooldown_seconds"] = s.gesture_cooldown_seconds;
  return j;
}

Settings DecodeSettings(std::string_view text) {
  const json::Json v = json::Parse(text);
  if (!v.is_object()) throw json::DecodeError("json: settings must be an object");
  Settings s{0, 0, 0, 0, 0, 0};
  const auto read = [&](std::string_view key, auto& field) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return;
    field = json::Convert<std::remove_reference_t<decltype(field)>>(*it, key);
  };
  read("threshold", s.threshold);
  read("min_dwell_seconds", s.min_dwell_seconds);
  read("absent_minutes", s.absent_minutes);
  read("door_window_seconds", s.door_window_seconds);
  read("gesture_hold_ms", s.gesture_hold_ms);
  read("gesture_cooldown_seconds", s.gesture_cooldown_seconds);
  return s;
}

}  // namespace tavrel::checkin
