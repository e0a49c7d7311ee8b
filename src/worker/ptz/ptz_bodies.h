// The bodies of the motor control routes: strict reading (json::DecodeError
// for unknown members and wrong types) and the checks of their values, made
// before the camera is looked up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "worker/ptz/ptz_cam.h"

namespace tavrel::worker {

// A refused value: the message of the 422 reply and, for a list item, its
// index.
struct PtzRefusal {
  std::string message;
  std::optional<size_t> index;
};

struct PtzStepBody {
  std::string direction;
  int64_t steps = 1;
};

struct PtzMoveBody {
  double pan = 0, tilt = 0, speed = 0.5;
};

inline constexpr int64_t kMaxAutoReturnS = 3600;
inline constexpr size_t kMaxPresetName = 40;

// {"auto_return_s": 0..3600}.
std::optional<PtzRefusal> ReadPtzSettings(const json::Json& body, int64_t& auto_return_s);
// {"direction", "steps": 0..10 (0 or none: 1)}.
std::optional<PtzRefusal> ReadPtzStep(const json::Json& body, PtzStepBody& out);
// {"pan", "tilt", "zoom": -1..1, "speed": 0..1}; zoom is checked and
// dropped.
std::optional<PtzRefusal> ReadPtzMove(const json::Json& body, PtzMoveBody& out);
// {"items": [{"id", "name", "here"}]}: at most 16, names trimmed to 1..40
// bytes, ids ^[A-Za-z0-9_-]{1,32}$ when given.
std::optional<PtzRefusal> ReadPtzPresets(const json::Json& body, std::vector<PtzPresetItem>& out);
// An empty object.
void ReadPtzEmpty(const json::Json& body);

}  // namespace tavrel::worker
