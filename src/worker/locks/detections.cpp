#include "worker/locks/detections.h"

#include "base/json.h"
#include "locks/errors.h"

namespace tavrel::worker {
namespace {

constexpr char kUnknownDetection[] = "no detection of that id on the current reference pictures";

std::optional<analysis::RefDetection> Find(const std::string& id, const std::vector<DetectionSource>& sources) {
  for (const auto& source : sources) {
    analysis::RefDetections found;
    try {
      found = source();
    } catch (const std::exception&) {
      throw locks::LockError(503, "analysis_failed", kMsgDetectorFailed);
    }
    for (const auto& item : found.items) {
      if (item.id == id) return item;
    }
  }
  return std::nullopt;
}

}  // namespace

void CompleteFromDetection(locks::LockInput& input, const std::vector<DetectionSource>& sources) {
  if (!input.from_detection) return;
  const auto det = Find(*input.from_detection, sources);
  if (!det) throw locks::LockError(409, "unknown_detection", kUnknownDetection);
  if (!input.shape) {
    // json::Json keeps its members in name order: h, w, x, y.
    input.shape = json::Json{{"box",
                              {{"x", json::Float32(det->box.x)},
                               {"y", json::Float32(det->box.y)},
                               {"w", json::Float32(det->box.w)},
                               {"h", json::Float32(det->box.h)}}}};
  }
  input.cls = det->cls;
  if (!input.kind) input.kind = "object";
  if (!input.name) input.name = det->cls;
  input.from_detection.reset();
}

}  // namespace tavrel::worker
