// The analysis service: the vision pipeline on the loaded Vision, its
// observations queued (1024, lossy) to the event engine, the camera manager
// that feeds the pipeline through the pipeline sink, the operations other
// features apply to analysed cameras, reference detections, and the status
// report. Without a Vision and without a given sink it only reports
// "unavailable".
//
// Ownership: the service borrows the Vision and the engine; both outlive
// Close. Threading: every method may be called from any task; the members
// are set in New and read-only afterwards (Close is once).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/cleanup.h"
#include "analysis/manager.h"
#include "analysis/pipeline_sink.h"
#include "analysis/reference.h"
#include "analysis/vision_setup.h"
#include "base/json_fwd.h"
#include "vision/pipeline/buffered.h"
#include "vision/pipeline/pipeline.h"
#include "vision/pipeline/watchers.h"

namespace tavrel::analysis {

// Watch on a camera the pipeline does not analyse.
inline constexpr Sentinel kErrNotAnalysed{"analysis: camera not analysed"};

struct ServiceConfig {
  Vision* vision = nullptr;   // none: refused by LoadVision
  std::string unavailable{};  // the refusal's reason, reported without a manager ("disabled" when empty)
  // The event engine: every observation, and told when a camera stops
  // delivering. Required with a Vision.
  vision::pipeline::Observer* engine = nullptr;
  std::function<void(const std::string& did)> close_camera{};
  StreamSource source{};     // the SD stream
  StreamSource hd_source{};  // the HD stream; none: faces from SD only
  Millis hd_grace{0};
  TrackingFn tracking{};
  LocksFn locks{};
  std::function<std::shared_ptr<const gallery::Index>()> index{};
  int64_t width = 0, height = 0;       // either 0: 640 x 360
  std::shared_ptr<CameraSink> sink{};  // in place of the pipeline
  Millis stall_after{0};
  GestureFn gesture{};
  // The look switch; with it and a look describer of the Vision (one with
  // a pose estimator) the pipeline samples appearances while it is on.
  std::function<bool()> look_on{};
  std::function<std::tuple<vision::pipeline::Nanos, vision::pipeline::Nanos, bool>(const std::string&,
                                                                                   const std::string&)>
      camera_link{};
  // The engine's alert latency (Engine::AlertLatency); none: not reported.
  std::function<AlertLatency()> alert_latency{};
  base::Clock* clock = nullptr;                 // the manager's; null: the system clock
  vision::pipeline::DecoderFactory decoders{};  // the pipeline's SD and HD decoders; absent: ffmpeg
};

class Service {
 public:
  // Builds the pipeline (throws its construction error, or "analysis: an
  // event engine is required with the vision set-up"), the observation
  // queue and the camera manager.
  static std::unique_ptr<Service> New(ServiceConfig cfg);
  ~Service();  // Close
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The cameras to analyse; nothing without a manager or after Close.
  void Sync(const std::vector<std::string>& dids);
  void Restart(const std::string& did);
  bool Running() const { return manager_ != nullptr; }

  // Operations on analysed cameras; each does nothing for another camera.
  void SetLocks(const std::string& did, std::vector<lock::Lock> locks, lock::References refs);
  void SetAnimals(const std::string& did, std::vector<std::string> labels);
  void Rereference(const std::string& did, const std::string& lock_id);
  std::vector<lock::Status> LockStatuses(const std::string& did) const;
  int DegradeLevel() const { return pipeline_ ? pipeline_->DegradeLevel() : 0; }
  // The pipeline's counters; none without a pipeline.
  std::optional<vision::pipeline::PipelineStats> PipelineStats() const {
    if (!pipeline_) return std::nullopt;
    return pipeline_->Stats();
  }
  // Registers fn as the camera's frame watcher (the pipeline's Watch: the
  // camera stays awake and wants HD while watched) and gives its stop
  // function, which may run on any task, more than once, and after the
  // service is gone. Throws kErrNotAnalysed when the pipeline does not
  // analyse the camera.
  std::function<void()> Watch(const std::string& did, vision::pipeline::WatchFn fn);

  // The status report (see the analysis status of the app).
  json::Json Status() const;

  RefDetections ReferenceDetections(std::stop_token stop, const std::string& did, const std::string& lighting) {
    return refs_.ForReference(std::move(stop), did, lighting);
  }
  RefDetections DetectPicture(std::stop_token stop, const std::string& did, const img::RGB* pic, int64_t taken_ms) {
    return refs_.ForPicture(std::move(stop), did, pic, taken_ms);
  }

  // The queue the pipeline's observations go through (null without a
  // pipeline); tests offer observations to it.
  vision::pipeline::Observer* queue() const { return queue_.get(); }
  // The pipeline's configuration after its defaults (null without a
  // pipeline); tests check what the service installed.
  const vision::pipeline::Config* pipeline_config() const { return pipeline_ ? &pipeline_->config() : nullptr; }

  // Stops the manager (cameras leave the pipeline and the engine), closes
  // the pipeline, then delivers every queued observation to the engine.
  // Idempotent.
  void Close();

 private:
  explicit Service(ServiceConfig cfg);

  ServiceConfig cfg_;
  const std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  std::shared_ptr<vision::pipeline::Pipeline> pipeline_;
  std::unique_ptr<vision::pipeline::Buffered> queue_;
  std::unique_ptr<Manager> manager_;
  ReferenceDetector refs_;
  std::once_flag close_once_;
};

}  // namespace tavrel::analysis
