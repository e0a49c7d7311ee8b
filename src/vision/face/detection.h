// One detected face and the detector interface both model families share.
// Values and an interface; detections are plain values safe to copy between
// threads.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "vision/img/rect.h"
#include "vision/img/rgb.h"
#include "vision/runtime/session.h"
#include "vision/runtime/stats.h"

namespace tavrel::vision::face {

// Five points in picture pixels: left eye, right eye, nose tip, left and
// right mouth corner ("left" as seen in the picture).
struct Landmarks {
  std::array<img::Point, 5> p{};

  // Distance between the two eye points, computed in 64 bits.
  float EyeDistance() const;
};

// How a detector family's landmarks read as pitch (see the pose estimate in
// quality.h).
struct PoseCal {
  double ratio0 = 0;
  double gain = 0;
};

struct Detection {
  img::Rect box;  // picture pixels, not clipped
  float score = 0;
  Landmarks points;
  const PoseCal* pose = nullptr;  // the producing family's calibration; null for none
};

struct DetectorOptions {
  float score_threshold = 0;  // 0: the family's default
  float nms_threshold = 0;    // 0: the family's default
  runtime::Provider provider{};
  std::string cache_dir{};
};

// A face detector. Detect may run from any number of tasks at once; the
// others read fixed values. Close releases the sessions; Detect afterwards
// fails with the runtime's "session is closed".
class FaceDetector {
 public:
  virtual ~FaceDetector() = default;
  virtual void Close() = 0;
  // Faces best first; an empty picture gives none. Throws only the model
  // run's failure, unchanged.
  virtual std::vector<Detection> Detect(const img::RGB& pic) = 0;
  virtual std::string Model() const = 0;
  virtual runtime::Provider Provider() const = 0;
  virtual runtime::Stats Stats() const = 0;
  // The score from which a detection counts as a clear face.
  virtual float StrongScore() const = 0;
};

// Opens the named detector ("" = "scrfd_10g", "yunet", "scrfd_2.5g") from
// the models directory. Throws the model store's failure, "face: unknown
// face detector \"x\"", the family's contract failure or NewSession's.
// Nothing stays open after a failure.
std::unique_ptr<FaceDetector> OpenDetector(runtime::Runtime& rt, const std::string& models_dir, const std::string& name,
                                           const DetectorOptions& opt = {});

}  // namespace tavrel::vision::face
