// The pipeline's configuration and each analysed camera's, with the
// defaults New and AddCamera fill in. Zero fields take the defaults; the
// functions installed by the analysis service are optional and do nothing
// when absent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "vision/gallery/index.h"
#include "vision/geom/region.h"
#include "vision/identify/config.h"
#include "vision/lock/lock.h"
#include "vision/motion/detector.h"
#include "vision/motion/size_gate.h"
#include "vision/pipeline/observation.h"
#include "vision/pipeline/sources.h"
#include "vision/pipeline/trace.h"
#include "vision/track/tracker.h"

namespace tavrel::vision::pipeline {

using Nanos = std::chrono::nanoseconds;
class LookDescriber;  // look_describer.h
// One formatted log line; may be called from any task and must not block.
using Logf = std::function<void(const std::string&)>;

// Only Detect (the degrade budget) and Timeout (the deadline of one
// detection) govern behaviour; Motion and Face are carried for reports.
struct Budgets {
  Nanos motion{0};   // not positive: 5 ms
  Nanos detect{0};   // not positive: 200 ms
  Nanos face{0};     // not positive: 100 ms
  Nanos timeout{0};  // not positive: 2 s
};

struct Config {
  std::shared_ptr<Detector> detector{};   // required: "pipeline: a detector is required"
  std::shared_ptr<FaceAnalyzer> faces{};  // none: no face stage, no HD for faces
  std::shared_ptr<PoseEstimator> pose{};  // none: no gestures, every person box counts as a body
  // The gallery's current index; absent or returning none: nobody known.
  std::function<std::shared_ptr<const gallery::Index>()> index{};
  // Face levels exactly 0 and an empty masked variant take the analyzer's.
  identify::Config identify{};
  bool report_still_people = false;
  float person_score = 0;    // exactly 0: 0.7
  float person_body = 0;     // exactly 0: 0.35
  double awake_fps = 0;      // not positive: 5
  double focus_fps = 0;      // not positive: 10
  double guard_fps = 0;      // not positive: 20
  double degraded_fps = 0;   // not positive: 3 (awake while degraded)
  Nanos idle_after{0};       // not positive: 10 s
  double face_rate = 0;      // face runs per second per track; not positive: 2
  double max_face_runs = 0;  // all cameras; exactly 0: 16 (negative: no limit)
  Budgets budgets{};
  double pose_rate = 0;       // per track; not positive: 5
  // Look sampling runs only with both; look_on (the look switch) is asked
  // from every camera task before each attempt.
  std::shared_ptr<const LookDescriber> look{};
  std::function<bool()> look_on{};
  double look_pose_rate = 0;  // exactly 0: 5; negative: no pose frames
  double max_look_runs = 0;   // all cameras; not positive: 8
  // (camera a, camera b) → (shortest, longest travel, known); may be absent.
  // Called from camera tasks with no pipeline lock held.
  std::function<std::tuple<Nanos, Nanos, bool>(const std::string&, const std::string&)> camera_link{};
  // new_track_thresh exactly 0 takes min_person_score, max_lost 0 takes
  // 4 s, reacquire 0 takes 1.5; the rest per camera.
  track::Config track{};
  motion::Config motion{};             // scaled per camera by its sensitivity
  motion::SizeGateConfig size_gate{};  // defaults per camera
  float min_person_score = 0;          // not positive: 0.6
  Logf logf{};                         // absent: discarded
  TraceWriter trace{};                 // absent: tracing off
  Nanos trace_slow{0};                 // not positive: 250 ms
  Nanos hd_probe{0};                   // 0: no probe
  base::Clock* clock = nullptr;        // every wall-clock read; null: the system clock
  DecoderFactory decoders{};           // absent: NewFFmpegSource
};

// An area of the picture whose occupancy is reported.
struct RegionConfig {
  std::string id{};
  Box box{};            // fractions 0..1
  float threshold = 0;  // exactly 0: 0.25
};

struct GestureQuery {
  uint64_t track_id = 0;
  bool identified = false;
  std::string person_id{};
  std::vector<std::string> groups{};
  float foot_x = 0, foot_y = 0;  // normalised
};

struct GesturePlan {
  bool want = false;
  Nanos hold{0};  // 0: the hold's own default
};

struct CameraConfig {
  std::string id{};               // not empty
  std::string codec{};            // "H264" or "H265"
  int64_t width = 0, height = 0;  // both 0: 640 x 360
  std::vector<RegionConfig> regions{};
  std::string hwaccel{};                                      // passed to the SD decoder
  bool always_awake = false;                                  // never idle
  std::function<void(bool)> hd_demand{};                      // HD wanted on or off
  std::function<GesturePlan(const GestureQuery&)> gesture{};  // gesture check-in query
  std::function<void(const std::string& reason)> reopen{};    // the decoder's persistent-hold callback
  Nanos hd_max_skew{0};                                       // not positive: 300 ms
  bool ignore_persons = false, ignore_vehicles = false;
  std::vector<std::string> animals{};
  std::vector<geom::RegionPtr> zones{};  // tracks start only inside them when not empty
  double sensitivity = 0;                // 0..1; 0, 0.5 or not finite keep the motion settings
  std::vector<lock::Lock> locks{};
  std::shared_ptr<const lock::References> lock_refs{};  // may be absent
};

// The configuration with New's defaults (everything but the detector check).
Config WithDefaults(Config cfg);
// The motion settings of a camera of this sensitivity.
motion::Config ScaledMotion(const motion::Config& base, double sensitivity);

}  // namespace tavrel::vision::pipeline
