// Numbers as the pipeline's JSON writes them: the shortest text that reads
// back as the value, whole values without a fraction ("0", not "0.0");
// float32 fields shortest as float32. Non-finite values become 0.
#pragma once

#include <cmath>
#include <cstdint>

#include "base/json.h"

namespace tavrel::vision::pipeline {

inline json::OrderedJson Number(double v) {
  if (!std::isfinite(v)) return 0;
  // Below 2^53 every whole double is an exact integer.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) return static_cast<int64_t>(v);
  return v;
}

inline json::OrderedJson Number32(float v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 16777216.0f) return static_cast<int64_t>(v);
  return json::Float32(v);
}

}  // namespace tavrel::vision::pipeline
