#include "analysis/pipeline_sink.h"

namespace tavrel::analysis {

vision::pipeline::CameraConfig CameraSettings(const std::string& did, const std::string& codec, int64_t width,
                                              int64_t height, const TrackingFn& tracking, const LocksFn& locks) {
  vision::pipeline::CameraConfig cc;
  cc.id = did;
  cc.codec = codec;
  cc.width = width;
  cc.height = height;
  if (tracking) {
    auto [t, found] = tracking(did);
    if (found) {
      cc.ignore_persons = !(t.enabled && t.person);
      cc.ignore_vehicles = !(t.enabled && t.vehicle);
      if (t.enabled) cc.animals = t.animals;
      // Sensitivity and zones apply whether or not tracking is on: they
      // shape motion and lock watching too.
      cc.sensitivity = t.sensitivity;
      for (const Tracking::Zone& z : t.zones)
        if (z.region) cc.zones.push_back(z.region);
    }
  }
  if (locks) {
    auto [l, refs] = locks(did);
    cc.locks = std::move(l);
    cc.lock_refs = std::move(refs);
  }
  return cc;
}

PushFn PipelineSink::Add(const std::string& did, const std::string& codec) {
  p_->RemoveCamera(did);
  vision::pipeline::CameraConfig cc = CameraSettings(did, codec, width_, height_, tracking_, locks_);
  {
    std::lock_guard lock(mu_);
    if (hd_demand_) cc.hd_demand = [fn = hd_demand_, did](bool want) { fn(did, want); };
    if (reopen_) cc.reopen = [fn = reopen_, did](const std::string& reason) { fn(did, reason); };
  }
  if (gesture_) cc.gesture = [fn = gesture_, did](const vision::pipeline::GestureQuery& q) { return fn(did, q); };
  std::shared_ptr<vision::pipeline::Camera> cam = p_->AddCamera(std::move(cc));
  // The buffer is shared with the stream, never copied.
  return [cam, p = p_](const live::Frame& f) { cam->Push(f.codec, f.data, f.timestamp, f.keyframe); };
}

void PipelineSink::PushHD(const std::string& did, const live::Frame& f) {
  if (auto cam = p_->GetCamera(did)) cam->PushHD(f.codec, f.data, f.timestamp, f.keyframe);
}

void PipelineSink::ReleaseHD(const std::string& did) {
  if (auto cam = p_->GetCamera(did)) cam->HDReleased();
}

void PipelineSink::SetHDDemand(HDDemandFn fn) {
  std::lock_guard lock(mu_);
  hd_demand_ = std::move(fn);
}

void PipelineSink::SetReopen(ReopenFn fn) {
  std::lock_guard lock(mu_);
  reopen_ = std::move(fn);
}

}  // namespace tavrel::analysis
