// The vision pipeline of the hub: one Pipeline turns the decoded SD stream
// of every analysed camera into observations for one observer. It holds the
// configuration with its defaults, the cameras by id, the stage statistics,
// the shared rate limits of the expensive models and the degrade level that
// sheds load when person detection gets slow. Each camera runs one task.
//
// Lifecycle: New, SetObserver, Start once, AddCamera / RemoveCamera at any
// time, Close once (the destructor closes). A camera added before Start
// starts with it; one added after Close starts cancelled and ends at once.
// The observer is not closed here: its owner closes a Buffered observer
// after the pipeline.
//
// Threading: every method may be called from any task. mu_ guards the
// camera map and the start state; RemoveCamera and Close wait for camera
// tasks with mu_ released. Lock order: mu_, then a camera's mode lock, then
// its decoder's (AddCamera may start an always-awake camera under mu_, which
// emits "camera_mode" there: observers must never block or call back).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "vision/pipeline/camera.h"
#include "vision/pipeline/config.h"
#include "vision/pipeline/observer.h"
#include "vision/pipeline/shared.h"

namespace tavrel::vision::pipeline {

inline constexpr Sentinel kErrNoDetector{"pipeline: a detector is required"};
inline constexpr Sentinel kErrEmptyID{"pipeline: camera id is empty"};

struct PipelineStats {
  std::map<std::string, runtime::Stats> stages;  // the nine stages and "decode"
  std::map<std::string, CameraStats> cameras;    // by camera id
  int degrade = 0;                               // the effective level
  uint64_t detector_runs = 0;                    // the detector's inference runs
  uint64_t detector_frames = 0;                  // frames those runs covered
  double mean_batch = 0;                         // frames per run; 0 without runs
};

class Pipeline {
 public:
  // Fills the defaults; throws kErrNoDetector. Nothing runs until Start.
  static std::unique_ptr<Pipeline> New(Config cfg);
  ~Pipeline();  // Close
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Every later observation goes to o; null discards.
  void SetObserver(std::shared_ptr<Observer> o);
  // Builds the camera (its SD decoder through the configuration's factory,
  // motion detector, size gate, tracker and lock monitor) and starts it
  // when the pipeline has started. Throws kErrEmptyID, "pipeline: camera
  // <id> already added" (kind "pipeline.CameraExists") or the decoder's own error;
  // nothing is added then.
  std::shared_ptr<Camera> AddCamera(CameraConfig cc);
  // Takes the camera out and, when it was started, cancels its task and
  // waits until it has ended (decoder closed). An unknown id does nothing.
  void RemoveCamera(const std::string& id);
  // The camera, or null.
  std::shared_ptr<Camera> GetCamera(const std::string& id) const;
  // Derives the pipeline's stop from ctx and starts every camera added so far.
  void Start(std::stop_token ctx);
  // Cancels every camera task and waits for them. Idempotent.
  void Close();

  PipelineStats Stats() const;
  // The forced level when positive, else the computed one.
  int DegradeLevel() const { return shared_.degrade.Level(); }
  // 0 or less returns to the computed level.
  void ForceDegrade(int level) { shared_.degrade.Force(level); }
  // Registers fn as camera's frame watcher (replacing any), whether or not
  // the camera is in the pipeline yet, and wakes the camera. While watched
  // a camera stays awake and wants HD; removing it keeps its watcher. The
  // returned stop function removes this watcher, never a newer one; it is
  // idempotent, may run on any task, and must not run after the Pipeline
  // is destroyed.
  std::function<void()> Watch(const std::string& camera, WatchFn fn);

  // The configuration after the defaults.
  const Config& config() const { return shared_.cfg; }

 private:
  explicit Pipeline(Config cfg) : shared_(std::move(cfg)) {}

  // Publishes the watcher map with camera mapped to add, or without its
  // entry when that is remove. Under mu_.
  void SetWatcher(const std::string& camera, std::shared_ptr<const Watcher> add, const Watcher* remove);

  Shared shared_;
  mutable std::mutex mu_;  // guards the fields below and serialises watcher changes
  std::unordered_map<std::string, std::shared_ptr<Camera>> cams_;
  std::optional<std::stop_source> stop_;  // present once started
  std::optional<std::stop_callback<std::function<void()>>> link_;
};

}  // namespace tavrel::vision::pipeline
