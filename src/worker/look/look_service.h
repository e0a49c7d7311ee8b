// The look learning service: while the people setting learn_look is on it
// takes every person track the event engine hands out, gives it to the
// cross-camera resolver and answers with its decision, keeps ended tracks
// in the encrypted look store, applies the owner's tags, trains the day
// model, the body model and the camera graph (after 40 new labels, at
// night, or when the owner asks) and installs them in the resolver.
//
// Threads: Track runs on the engine's observation task and never waits
// (one resolver update, a try-push, a decision). Loop is one long task;
// Tagged runs on teaching tasks; the status, train and settings calls on
// request tasks; CameraLink on the analysis's camera tasks. on_ is read
// without a lock and cleared before mu_ is taken in Disable and Close, so
// new work stops at once. mu_ guards the fields marked below; it is held
// for the whole of Enable and Disable, never across the loop's or Tagged's
// store calls, nor across a training run (training_ keeps runs apart).
// The resolver and the look store lock themselves. The appearance-model
// fetch runs in the service's own task group, which Close stops and joins
// before it closes the store.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/look_sink.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/zone.h"
#include "store/store.h"
#include "store/track_labels.h"
#include "vision/look/describer.h"
#include "vision/xcam/look_store.h"
#include "vision/xcam/resolver.h"
#include "vision/xcam/status.h"
#include "worker/hub/task_group.h"

namespace tavrel::gallery {
class Store;
}

namespace tavrel::worker {

class ViewService;

// A training's models and its status; the status goes into the models
// file once its duration is known.
struct LookTraining {
  xcam::Saved saved{};
  xcam::Status status{};
};

// What the service reaches of the worker; every function may be empty.
struct LookOptions {
  store::Store* store = nullptr;  // outlives the service
  base::Clock* clock = nullptr;   // outlives the service
  base::Zone zone{};              // the household's zone (the hour-3 tick, today)
  base::Bytes key{};              // the gallery key
  std::filesystem::path dir{};    // the look store's directory
  std::function<std::shared_ptr<gallery::Store>()> gallery{};
  ViewService* views = nullptr;  // none: samples keep their views
  // The display name of a camera id ("" when there is no such camera); none:
  // names are empty.
  std::function<std::string(const std::string& did)> camera_name{};
  // The vision's side: absent functions mean there is no vision.
  std::function<bool()> has_deep{};                             // the appearance embedder is loaded
  std::function<bool()> load_look{};                            // LoadLook
  std::function<std::optional<look::Describer>()> describer{};  // the look describer now
  // Fetches the appearance model; none with a vision: models::Fetch of
  // "dinov2_s" into the vision's models directory. Throws on failure.
  std::function<void(std::stop_token)> fetch{};
  // A training in place of TrainOnce (tests).
  std::function<LookTraining(std::stop_token, xcam::TrackStore&)> train_once{};
};

// What Enable gives the resolver of the stored tracks (oldest first):
// those that started at or after today_ns as they are, earlier ones only
// when they name a person, and then without their clothes (deep and colour
// features belong to one day).
std::vector<xcam::Track> ReplayOf(std::vector<xcam::Track> stored, int64_t today_ns);

// The asset fetched for the appearance embedder.
inline constexpr char kDeepAsset[] = "dinov2_s";

class LookService : public analysis::LookSink {
 public:
  static constexpr size_t kPuts = 256;
  static constexpr int64_t kTrainAfter = 40;  // labelled tracks since the last run
  static constexpr base::Millis kTick{600'000};
  static constexpr base::Millis kFetchLimit{1'800'000};
  static constexpr int64_t kKeepDays = 30;
  static constexpr int64_t kStripDays = 7;
  static constexpr int64_t kTagsPerRound = 500;

  // State "off", nothing open; Enable switches on.
  explicit LookService(LookOptions options);
  ~LookService() override;  // Close
  LookService(const LookService&) = delete;
  LookService& operator=(const LookService&) = delete;

  // Opens the store (a failure is logged, kept as last_error and leaves
  // the service off), loads the saved models, replays 30 days of tracks
  // into the resolver, switches on and starts the model fetch.
  void Enable();
  // Off, resolver emptied, models dropped, store erased; throws the erase's
  // error (the service is off in any case).
  void Disable();
  // The people setting learn_look changed: Enable or Disable.
  void SetLearnLook(bool on);
  // Off; the fetch task is stopped and joined, then the store is closed.
  // Idempotent.
  void Close();
  bool On() const { return on_.load(std::memory_order_acquire); }
  const xcam::Resolver& resolver() const { return res_; }

  // The engine's look sink.
  xcam::Decision Track(const xcam::Track& track, bool final) override;
  // The learned walk window between two cameras; found false otherwise.
  std::tuple<std::chrono::nanoseconds, std::chrono::nanoseconds, bool> CameraLink(const std::string& from,
                                                                                  const std::string& to) const;

  // The loop: stored tracks, training requests and the 10-minute tick,
  // until stop.
  void Loop(std::stop_token stop);
  // One tick: housekeeping, then the night's training request.
  void Tick();
  void Housekeeping();
  // A training run now (the loop's kick).
  void Train(std::stop_token stop);
  // Asks for a training run; false when one is already asked for.
  bool Kick();
  bool KickPending() const;
  // Stores the tracks waiting in the queue (the loop's share, for tests).
  void DrainPuts();

  // A tag taught by the teaching task.
  void Tagged(const std::vector<xcam::Sample>& samples, const std::vector<float>& gait, const store::TrackLabel& tag,
              const xcam::Track& track);

  // The look status object.
  json::OrderedJson Status();

  // The default training.
  // Throws the store's error and kErrNotEnoughLabelled without any model.
  LookTraining TrainOnce(std::stop_token stop, xcam::TrackStore& st);

 private:
  std::vector<xcam::Track> EnrolledLooks(std::stop_token stop);
  void LoadDeepLocked();
  void AddLabelsLocked(int64_t n);
  void StorePut(const xcam::Track& t);
  int64_t NowNs() const { return clock_.NowMs() * 1'000'000; }
  int64_t StartOfTodayNs() const;
  std::shared_ptr<xcam::TrackStore> StoreHandle();

  LookOptions o_;
  base::Clock& clock_;
  xcam::Resolver res_;
  std::atomic<bool> on_{false};

  mutable std::mutex mu_;
  // Guarded by mu_:
  std::shared_ptr<xcam::TrackStore> st_;
  std::optional<xcam::Saved> saved_;
  std::string state_ = "off";
  std::string last_err_;
  int64_t new_lab_ = 0;
  int64_t last_train_ms_ = 0;
  int64_t tags_since_ = 0;
  bool training_ = false;
  bool fetching_ = false;
  std::map<std::string, std::optional<xcam::Track>> enrolled_;
  std::map<std::string, int64_t> taught_;
  bool closed_ = false;

  // The loop's inbox: puts (at most kPuts), kick (one), tick.
  mutable std::mutex q_mu_;
  std::condition_variable_any q_cv_;
  std::deque<xcam::Track> puts_;
  bool kick_ = false;
  bool tick_ = false;

  TaskGroup fetches_;
};

}  // namespace tavrel::worker
