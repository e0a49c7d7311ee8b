// Recognition: the worker's side of the analysis stack. Opening loads the
// vision set-up (tolerating its refusal: the hub then streams and records
// without recognition), opens the sealed people gallery, makes sure the
// family group exists, re-embeds the gallery after a face-model change,
// runs the one-time animals migration and builds the event engine with the
// worker's callbacks. StartAnalysis starts the analysis service and hands
// it (and recording) the cameras to work on; SyncAnalysis does that again
// whenever the list may have changed. Close takes the stack down in a
// fixed order, once.
//
// Threads: the constructor, StartAnalysis and Close run on the worker's
// bring-up and shut-down path; every other method on any task. The service
// pointer is one atomic pointer, copied and used outside it; the engine, the gallery
// and the vision are set by the constructor and stay until Close. The
// engine calls the callbacks made here on its own tasks, often under its
// observation lock: they only read the store, the gallery or the cloud
// link and return promptly.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "analysis/engine.h"
#include "analysis/service.h"
#include "analysis/vision_setup.h"
#include "base/clock.h"
#include "store/store.h"
#include "worker/hub/config.h"
#include "worker/hub/periodic.h"

namespace tavrel::actions {
class Executor;
}
namespace tavrel::gallery {
class Store;
}
namespace tavrel::live {
class Stream;
}
namespace tavrel::recording {
class Manager;
}
namespace tavrel::rules {
class Secrets;
}

namespace tavrel::worker {

class LookService;

struct RecognitionOptions {
  store::Store* store = nullptr;
  base::Clock* clock = nullptr;
  const Config* config = nullptr;
  // The event tee, as the engine's publisher.
  analysis::Publisher* publisher = nullptr;
  // The hub's action executor and rule secrets (the rules service's).
  std::function<actions::Executor&()> actions{};
  std::function<const rules::Secrets&()> rule_secrets{};
  // Re-stores rules that still hold a plain secret header value.
  std::function<void()> reseal_rules{};
  // The analysis' tracking callback; none: the stored settings, nothing
  // recorded.
  analysis::TrackingFn tracking{};
  // The camera's tracking zones, for rules.
  std::function<analysis::CameraZones(const std::string& did)> zones{};
  // The displayed event a row belongs to (the reviewer's).
  std::function<analysis::PushGroup(const store::Event& row)> push_group{};
  // The track feed's offer of each track report; runs under the engine's
  // observation lock and must not wait. Empty: reports go nowhere.
  std::function<void(const analysis::TrackPath& report)> on_track{};
  // The gesture check-ins' share: the engine's finished gestures (on its
  // observation task, must not wait) and the pipeline's question whether
  // to watch a person track for one. Empty: no gestures.
  std::function<void(const analysis::GestureEvent& gesture)> on_gesture{};
  analysis::GestureFn gesture{};
  // The lock reports (people near locks, states, events); on the engine's
  // task, returning at once. Empty: reports go nowhere.
  std::function<void(const analysis::LockUpdate& update)> on_lock{};
  // A camera's shared stream of quality "sd" or "hd"; throws when it has none.
  std::function<std::shared_ptr<live::Stream>(std::string_view did, std::string_view quality)> source{};
  // Whether the camera's provider exists and is ready.
  std::function<bool(const std::string& did)> provider_ready{};
  // The running recording manager; null while recording is off.
  std::function<std::shared_ptr<recording::Manager>()> recording{};
  std::function<void()> schedule_stream_probes{};
  // A camera's armed locks and their reference pictures (object locks).
  analysis::LocksFn locks{};
  // The gallery job runner's yield after each item, and the end of every
  // guided session at Close; none: no guided sessions.
  std::function<void()> guided_yield{};
  std::function<void()> end_all_guided{};
  // Loads the vision set-up; none: analysis::LoadVision (tests give theirs).
  std::function<std::unique_ptr<analysis::Vision>(const analysis::VisionConfig&)> load_vision{};
};

// The event retention of the meta value "retention_days": a decimal
// integer from 1 to 3650, else 30.
int RetentionDays(store::Store& store);

class Recognition {
 public:
  // The first clean-up after the start, then the wait after each run.
  static constexpr base::Millis kFirstCleanup{60'000};
  static constexpr base::Millis kCleanupEvery{3'600'000};
  // The statistics period when the configuration gives none.
  static constexpr base::Millis kDefaultStatsEvery{300'000};

  // Opens recognition. Throws the gallery key's, the gallery's, the family
  // group's, the providers key's and the engine's errors; a refused vision
  // set-up is logged (unless "disabled") and kept as VisionWhy.
  explicit Recognition(RecognitionOptions options);
  ~Recognition();  // Close
  Recognition(const Recognition&) = delete;
  Recognition& operator=(const Recognition&) = delete;

  // Starts the analysis service, then SyncAnalysis. A failure is logged
  // ("analysis not started") and leaves the hub without analysis. Once.
  void StartAnalysis();
  // Recomputes the analysed and recorded cameras: the enabled cameras with
  // an address whose provider is ready, in the store's order; recording
  // gets none while "recording_paused" is exactly "true". Queues the stale
  // stream probes first, in every case.
  void SyncAnalysis();
  // The running analysis service; null before StartAnalysis, when it
  // failed and after Close.
  std::shared_ptr<analysis::Service> Service() const;
  analysis::Engine* engine() const { return engine_.get(); }
  // Null only after Close.
  std::shared_ptr<gallery::Store> Gallery() const;
  analysis::Vision* vision() const { return vision_.get(); }
  // Why the vision set-up was refused; empty when it loaded.
  const std::string& VisionWhy() const { return vision_why_; }
  // The analysis load-shedding level: 0, 1 or 2.
  int DegradeLevel() const;

  // The loops, as jobs of the worker's periodic timer (ending with its
  // group): the event clean-up kFirstCleanup after the start, then
  // kCleanupEvery after the end of each run; the statistics log every
  // StatsEvery.
  void ScheduleCleanup(Periodic& periodic);
  void ScheduleStats(Periodic& periodic);
  // One round of each: the engine's clean-up with the retention, giving
  // the wait until the next; the service's status logged as one JSON text
  // when a camera manager runs.
  base::Millis CleanupRound();
  void StatsRound();
  base::Millis StatsEvery() const;

  // The engine's callbacks, also used by other features.
  std::string CameraName(const std::string& did) const;
  std::string PersonName(const std::string& person_id) const;
  std::set<std::string> QuietGroups() const;

  // The look service as the engine's look sink and the analysis's look
  // switch and camera link (none: no appearance tracks). Before
  // StartAnalysis.
  void SetLook(std::shared_ptr<LookService> look);

  // Ends every guided session, closes the service, the look service (its
  // fetch joined), then (once) the engine, the gallery and the vision.
  // Idempotent.
  void Close();

 private:
  void OpenGallery();
  void MakeEngine();

  RecognitionOptions o_;
  store::Store& store_;
  base::Clock& clock_;
  const Config& cfg_;

  std::unique_ptr<analysis::Vision> vision_;
  std::string vision_why_;
  std::shared_ptr<gallery::Store> gallery_;
  std::unique_ptr<analysis::Engine> engine_;

  // Read without a lock: the load-shedding level is asked per person track.
  std::atomic<std::shared_ptr<analysis::Service>> analysis_;
  std::shared_ptr<LookService> look_;            // set before StartAnalysis
  std::once_flag close_once_;
};

}  // namespace tavrel::worker
