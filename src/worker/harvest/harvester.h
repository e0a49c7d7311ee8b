// The worker's training-frame harvester: for a displayed event, the crops
// of its people read out of the event's clip (and own pictures), chosen,
// face-gated and stored with their walks; reused while the signature of
// what they were made from holds.
//
// One harvester per worker, a member of it. Threads: StartHarvest from any
// thread; each harvest runs on a task of the worker's task group (its stop
// token ends the harvest, so the worker joins it before closing the store
// and gallery) and one at a time through a one-slot semaphore whose wait
// also ends on stop. mu_ guards jobs_ only; sem_mu_ guards busy_; neither
// is held while the other is taken, nor across a harvest.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/clock.h"
#include "store/events.h"
#include "store/store.h"
#include "store/track_labels.h"
#include "worker/frames/clip_parts.h"
#include "worker/harvest/harvest_view.h"
#include "worker/people/person_reading.h"
#include "worker/people/person_track.h"

namespace tavrel::worker {

class Periodic;

class ViewService;

inline constexpr size_t kHarvestTracks = 8;
inline constexpr int64_t kHarvestFrames = 150;
inline constexpr double kHarvestFps = 2.5;
inline constexpr size_t kHarvestCands = 48;
inline constexpr int kHarvestFaceGates = 16;
inline constexpr size_t kHarvestWalks = 3;
inline constexpr base::Millis kHarvestFramePace{30};
inline constexpr base::Millis kHarvestLimit{90'000};
// Pruning drops harvests this old, except the frames a tag names.
inline constexpr int64_t kHarvestKeepMs = 7LL * 24 * 3600 * 1000;
inline constexpr base::Millis kHarvestLoopDelay{20'000};
inline constexpr base::Millis kHarvestPruneEvery{3'600'000};

// One harvest of an event, running or finished; its view is written once,
// before done fires, and only read after.
class HarvestJob {
 public:
  // The view when the job is done; none at once for a wait of 0 or less,
  // else after at most d (or stop) while it still runs.
  std::optional<HarvestView> Within(base::Millis d, std::stop_token stop = {}) const;
  // Waits until done or stop; true when done.
  bool Wait(std::stop_token stop) const { return done_.Wait(stop); }
  bool Done() const { return done_.Fired(); }
  const HarvestView& view() const { return view_; }  // after done

 private:
  friend class Harvester;
  void Finish(HarvestView v);

  HarvestView view_{};
  base::Signal done_;
};

struct HarvesterOptions {
  store::Store* store = nullptr;  // outlives the harvester
  base::Clock* clock = nullptr;
  std::filesystem::path data_dir{};  // the event pictures live under it
  ViewService* views = nullptr;
  // Starts a task on the worker's task group.
  std::function<void(std::function<void(std::stop_token)>)> start{};
  EventClipPartsFn clip_parts{};
  std::function<PoseEstimate()> pose{};  // empty result: no pose model
  // Whether a face gate is available, and its reason for a crop (empty:
  // a usable face).
  std::function<bool()> gate_available{};
  std::function<std::string(std::stop_token, std::span<const uint8_t>)> face_gate{};
  std::function<int()> degrade_level{};  // empty: no load shedding
  // The tags of tracks; empty: store::TrackLabels. Throws as it does.
  std::function<std::map<std::string, store::TrackLabel>(const std::vector<std::string>&)> labels{};
  base::Millis frame_pace = kHarvestFramePace;  // 0: no pacing (benchmarks)
  base::Millis walk_pace = base::Millis(10);
};

class Harvester {
 public:
  explicit Harvester(HarvesterOptions o) : o_(std::move(o)) {}
  Harvester(const Harvester&) = delete;
  Harvester& operator=(const Harvester&) = delete;

  // The running job of the event, a finished one from the stored harvest
  // when its signature holds, or a new job running on a task.
  std::shared_ptr<const HarvestJob> StartHarvest(const std::vector<PersonTrack>& tracks, const store::Event& displayed);

  // One harvest on the caller's task. Never fails: problems make the view
  // partial (and its stored signature empty).
  HarvestView HarvestEvent(const base::Deadline& ctx, const std::vector<PersonTrack>& tracks,
                           const std::vector<ClipPart>& parts, const store::Event& displayed, const std::string& sig);

  // Prunes harvests older than kHarvestKeepMs, keeping the frames named by
  // the tags of each event's rows; an event whose rows or tags cannot be
  // read is skipped (an empty keep list would drop tagged frames).
  void Prune();

  // As jobs of periodic: runs resume once kHarvestLoopDelay has passed,
  // then flushes the view priors and prunes kHarvestPruneEvery after each
  // round ended, until periodic or its group stops.
  void Start(Periodic& periodic, std::function<void(std::stop_token)> resume);

  int64_t Running() const;  // registered jobs

 private:
  bool Acquire(std::stop_token stop);
  void Release();
  bool GateAvailable() const { return o_.gate_available && o_.gate_available(); }
  std::map<std::string, store::TrackLabel> Labels(const std::vector<std::string>& ids) const;

  HarvesterOptions o_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<HarvestJob>> jobs_;  // guarded by mu_
  std::mutex sem_mu_;
  std::condition_variable_any sem_cv_;
  bool busy_ = false;  // guarded by sem_mu_
};

}  // namespace tavrel::worker
