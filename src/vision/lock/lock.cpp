#include "vision/lock/lock.h"

#include <algorithm>

namespace tavrel::lock {

std::string_view LockKindName(LockKind k) { return k == LockKind::kZone ? "zone" : "object"; }

Sensitivity SensitivityOf(std::string_view name) {
  if (name == "low") return Sensitivity::kLow;
  if (name == "high") return Sensitivity::kHigh;
  return Sensitivity::kMedium;
}

std::string_view SensitivityName(Sensitivity s) {
  switch (s) {
    case Sensitivity::kLow: return "low";
    case Sensitivity::kHigh: return "high";
    case Sensitivity::kMedium: break;
  }
  return "medium";
}

LessSensitiveResult LessSensitive(std::string_view level, int steps) {
  // From the most sensitive down: high 0, medium 1, low 2.
  const int64_t at = 2 - int64_t(SensitivityOf(level)) + std::max(steps, 0);
  if (at < 3) return {Sensitivity(2 - at), false};
  return {Sensitivity::kLow, true};
}

std::string_view StateName(State s) {
  switch (s) {
    case State::kUnknown: return "unknown";
    case State::kInPlace: return "in_place";
    case State::kMoved: return "moved";
    case State::kRemoved: return "removed";
    case State::kOccluded: return "occluded";
    case State::kDisarmed: return "disarmed";
  }
  return "unknown";
}

std::string_view EventKindName(EventKind k) {
  switch (k) {
    case EventKind::kCameraMoved: return "camera_moved";
    case EventKind::kMoved: return "lock_moved";
    case EventKind::kRemoved: return "lock_removed";
    case EventKind::kOccluded: return "lock_occluded";
    case EventKind::kApproaching: return "lock_approaching";
    case EventKind::kTouched: return "lock_touched";
    case EventKind::kZoneEntered: return "zone_entered";
    case EventKind::kLoitering: return "lock_loitering";
  }
  return "";
}

}  // namespace tavrel::lock
