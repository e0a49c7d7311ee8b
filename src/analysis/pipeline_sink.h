// The camera sink over the vision pipeline: each camera the manager adds
// becomes a pipeline camera with the analysis size, the camera's tracking
// settings and locks, and hooks that carry the pipeline's HD wishes,
// reopen requests and gesture queries back out with the camera's id.
//
// Ownership: the sink and every push function it gives share the pipeline,
// so a runner that outlives its service never pushes into a freed one.
// Threading: any task; mu_ guards the two callback slots, read by Add.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "analysis/reference.h"
#include "analysis/sink.h"
#include "vision/geom/region.h"
#include "vision/pipeline/pipeline.h"

namespace tavrel::analysis {

// A camera's tracking settings.
struct Tracking {
  struct Zone {
    std::string id{};
    vision::geom::RegionPtr region{};  // may be absent
  };
  bool enabled = false, person = false, vehicle = false;
  std::vector<std::string> animals{};
  double sensitivity = 0;
  std::vector<Zone> zones{};
};

// The camera's settings and whether it has any.
using TrackingFn = std::function<std::pair<Tracking, bool>(const std::string& did)>;
using GestureFn =
    std::function<vision::pipeline::GesturePlan(const std::string& did, const vision::pipeline::GestureQuery& q)>;

// The pipeline settings of a camera (Add's steps 2 to 4), exposed for tests.
vision::pipeline::CameraConfig CameraSettings(const std::string& did, const std::string& codec, int64_t width,
                                              int64_t height, const TrackingFn& tracking, const LocksFn& locks);

class PipelineSink : public CameraSink {
 public:
  PipelineSink(std::shared_ptr<vision::pipeline::Pipeline> pipeline, int64_t width, int64_t height, TrackingFn tracking,
               LocksFn locks, GestureFn gesture)
      : p_(std::move(pipeline)),
        width_(width),
        height_(height),
        tracking_(std::move(tracking)),
        locks_(std::move(locks)),
        gesture_(std::move(gesture)) {}

  // Replaces any camera of this id; throws the pipeline's AddCamera error.
  PushFn Add(const std::string& did, const std::string& codec) override;
  void Remove(const std::string& did) override { p_->RemoveCamera(did); }
  bool TakesHD() const override { return true; }
  void PushHD(const std::string& did, const live::Frame& f) override;
  void ReleaseHD(const std::string& did) override;
  void SetHDDemand(HDDemandFn fn) override;
  void SetReopen(ReopenFn fn) override;

 private:
  const std::shared_ptr<vision::pipeline::Pipeline> p_;
  const int64_t width_, height_;
  const TrackingFn tracking_;
  const LocksFn locks_;
  const GestureFn gesture_;
  std::mutex mu_;  // guards the two slots
  HDDemandFn hd_demand_;
  ReopenFn reopen_;
};

}  // namespace tavrel::analysis
