// Reference detections: the objects the detector finds in a camera's stored
// day or night reference picture, or in a freshly captured one, offered to
// the owner when setting up object locks. Each item's id ("det_" and 12 hex
// digits) depends only on the camera, the lighting, the picture's time and
// the item's place, so the app can name a suggestion in a later request.
// Detections of reference pictures are cached, one entry per camera and
// lighting; captured pictures are not.
//
// Threading: every method may be called from any task. mu_ guards the cache
// and is held only for a look-up or a store, never while detecting.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "base/json_fwd.h"
#include "vision/detect/object.h"
#include "vision/img/rgb.h"
#include "vision/lock/lock.h"
#include "vision/runtime/batcher.h"

namespace tavrel::analysis {

// Fractions of the picture's width and height.
struct NormBox {
  float x = 0, y = 0, w = 0, h = 0;
};

struct RefDetection {
  std::string id{};    // "det_" + 12 lower-case hex digits
  std::string cls{};   // the detector's label ("car")
  std::string kind{};  // "person", "vehicle", "animal", "object"
  float confidence = 0;
  NormBox box{};
};

struct RefDetections {
  bool available = false;  // a picture was examined
  std::string lighting{};  // "day", "night"; empty for a captured picture
  int64_t taken_at_ms = 0;
  std::vector<RefDetection> items{};
};

// {"available", "lighting" (left out when empty), "items": [{"id", "class",
// "kind", "confidence", "box": {"x", "y", "w", "h"}}]}, floats shortest.
json::Json RefDetectionsJSON(const RefDetections& r);

// Objects of every class scoring at least min_score; throws the detector's
// errors.
using DetectAllFn = std::function<std::vector<vision::detect::Object>(const vision::runtime::Context&, const img::RGB&,
                                                                      float min_score)>;
// A camera's armed locks and their reference pictures (may be null).
using LocksFn =
    std::function<std::pair<std::vector<lock::Lock>, std::shared_ptr<const lock::References>>(const std::string& did)>;

// The detection kept of the detector's objects, in its order: areas under
// 0.002 and boxes overlapping a kept one by IoU above 0.7 are skipped, at
// most 32 are kept.
std::vector<RefDetection> KeepDetections(const std::vector<vision::detect::Object>& objects, int64_t width,
                                         int64_t height, const std::string& did, const std::string& lighting,
                                         int64_t at_ms);

class ReferenceDetector {
 public:
  // Either function may be absent: nothing is then available.
  ReferenceDetector(DetectAllFn detect, LocksFn locks) : detect_(std::move(detect)), locks_(std::move(locks)) {}

  // The detections of the camera's reference picture for the lighting ("",
  // "day" or "night"); throws "analysis: lighting \"X\"" for another word
  // and the detector's errors unchanged (nothing is cached then).
  RefDetections ForReference(std::stop_token stop, const std::string& did, const std::string& lighting);
  // The detections of a captured picture (null or 0 wide: not available).
  RefDetections ForPicture(std::stop_token stop, const std::string& did, const img::RGB* pic, int64_t taken_at_ms);

 private:
  using Key = std::tuple<std::string, std::string, int64_t>;  // camera, lighting, picture time
  std::vector<RefDetection> Detect(std::stop_token stop, const img::RGB& pic, const std::string& did,
                                   const std::string& lighting, int64_t at_ms) const;

  const DetectAllFn detect_;
  const LocksFn locks_;
  std::mutex mu_;  // guards cache_
  std::map<Key, std::vector<RefDetection>> cache_;
};

}  // namespace tavrel::analysis
