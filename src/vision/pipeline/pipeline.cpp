#include "vision/pipeline/pipeline.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace tavrel::vision::pipeline {

std::unique_ptr<Pipeline> Pipeline::New(Config cfg) {
  if (!cfg.detector) throw Error(kErrNoDetector);
  return std::unique_ptr<Pipeline>(new Pipeline(WithDefaults(std::move(cfg))));
}

Pipeline::~Pipeline() { Close(); }

void Pipeline::SetObserver(std::shared_ptr<Observer> o) {
  if (!o) o = std::make_shared<Discard>();
  shared_.observer.store(std::move(o));
}

std::shared_ptr<Camera> Pipeline::AddCamera(CameraConfig cc) {
  if (cc.id.empty()) throw Error(kErrEmptyID);
  if (cc.width == 0 && cc.height == 0) {
    cc.width = 640;
    cc.height = 360;
  }
  if (cc.hd_max_skew <= Nanos(0)) cc.hd_max_skew = std::chrono::milliseconds(300);
  decode::Config dc;
  dc.codec = cc.codec;
  dc.width = cc.width;
  dc.height = cc.height;
  dc.hwaccel = cc.hwaccel;
  dc.logf = shared_.cfg.logf;
  dc.on_persistent_hold = cc.reopen;
  dc.clock = &shared_.clock;
  auto cam = std::make_shared<Camera>(shared_, std::move(cc), shared_.cfg.decoders(std::move(dc)));
  std::lock_guard lock(mu_);
  if (cams_.contains(cam->ID())) {
    throw Error(fmt::format("pipeline: camera {} already added", cam->ID()), "pipeline.CameraExists");
  }
  cams_.emplace(cam->ID(), cam);
  if (stop_) cam->Start(stop_->get_token());
  return cam;
}

void Pipeline::RemoveCamera(const std::string& id) {
  std::shared_ptr<Camera> cam;
  {
    std::lock_guard lock(mu_);
    auto it = cams_.find(id);
    if (it == cams_.end()) return;
    cam = std::move(it->second);
    cams_.erase(it);
  }
  cam->Stop();
  cam->Join();
}

std::shared_ptr<Camera> Pipeline::GetCamera(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = cams_.find(id);
  return it == cams_.end() ? nullptr : it->second;
}

void Pipeline::Start(std::stop_token ctx) {
  std::lock_guard lock(mu_);
  if (stop_) return;
  stop_.emplace();
  link_.emplace(std::move(ctx), std::function<void()>([s = *stop_]() mutable { s.request_stop(); }));
  for (auto& [id, cam] : cams_) cam->Start(stop_->get_token());
}

void Pipeline::Close() {
  std::vector<std::shared_ptr<Camera>> cams;
  {
    std::lock_guard lock(mu_);
    // Closed before it started: a later Start starts nothing, and cameras
    // added later start cancelled.
    if (!stop_) stop_.emplace();
    stop_->request_stop();
    for (auto& [id, cam] : cams_) cams.push_back(cam);
  }
  for (auto& cam : cams) cam->Join();
}

PipelineStats Pipeline::Stats() const {
  PipelineStats s;
  shared_.stages.ForEach([&](const char* name, const runtime::Recorder& r) { s.stages[name] = r.Snapshot(); });
  runtime::Stats runs = shared_.cfg.detector->Stats()[1];
  s.detector_runs = runs.calls;
  s.detector_frames = runs.items;
  s.mean_batch = runs.calls == 0 ? 0 : double(runs.items) / double(runs.calls);
  s.degrade = DegradeLevel();
  runtime::Stats decode;
  std::lock_guard lock(mu_);
  for (const auto& [id, cam] : cams_) {
    CameraStats cs = cam->Stats();
    const runtime::Stats& l = cs.decoder.latency;
    decode.calls += l.calls;
    decode.items += l.items;
    decode.errors += l.errors;
    decode.total += l.total;
    decode.p50 = std::max(decode.p50, l.p50);
    decode.p95 = std::max(decode.p95, l.p95);
    decode.max = std::max(decode.max, l.max);
    s.cameras.emplace(id, std::move(cs));
  }
  s.stages["decode"] = decode;
  return s;
}

}  // namespace tavrel::vision::pipeline
