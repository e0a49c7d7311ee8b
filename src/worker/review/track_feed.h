// The track feed: takes the engine's track reports off its task without
// ever blocking it, and on a task of its own (one at a time, started while
// reports wait: none at rest) keeps a bounded path per
// event, stores it in event_tracks (for timelines and the people of an
// event), hands each report to the restricted zones and to the check-in
// seams, and notices a rewritten event snapshot so that its thumbnails are
// rebuilt and its displayed event is published again. It also keeps a short
// cache of each camera's zone regions and the recently identified events.
//
// Threads: OnTrack, RememberIdentified, Identified and TrackingZone on any
// task. The track tasks (the drains) never overlap; Take, FlushTracks and
// CameraZones belong to them (tests call them instead of starting the
// feed), and Close once the group's tasks ended. ident_mu_ guards idents_
// and is never held across a store read; the tracks are the track task's
// and need no lock.
#pragma once

#include <atomic>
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
#include <unordered_map>
#include <vector>

#include "analysis/engine.h"
#include "base/cancel.h"
#include "base/clock.h"
#include "store/events.h"
#include "store/store.h"
#include "worker/cameras/region_cache.h"
#include "worker/checkin/crossings.h"
#include "worker/hub/drain_task.h"
#include "zones/track_zones.h"

namespace tavrel::worker {

class Periodic;
class TaskGroup;

// Reports waiting for the track task.
inline constexpr size_t kTrackQueue = 2048;
inline constexpr size_t kMaxTrackPoints = 1200;    // kept points per event
inline constexpr base::Millis kTrackTick{10'000};  // the idle and dirty sweep
inline constexpr base::Millis kPathWriteEvery{5'000};
inline constexpr base::Millis kTrackIdle{120'000};
inline constexpr base::Millis kPictureCheckEvery{500};
inline constexpr base::Millis kCameraZonesFor{3'000};
inline constexpr size_t kIdentLimit = 1000;         // identified events before a trim
inline constexpr base::Millis kIdentKeep{120'000};  // what a trim keeps

// The kept path of one event with a live track.
struct TrackState {
  std::string did{};   // from the first report
  uint64_t track = 0;  // from the first report
  std::string kind{};  // of the latest report
  // Of the latest report that named a person; never cleared.
  std::string person{};
  std::vector<std::string> groups{};
  std::vector<vision::pipeline::PathPoint> pts{};  // at most kMaxTrackPoints
  uint64_t stride = 1;                             // every stride-th incoming point is kept
  uint64_t n = 0;                                  // incoming points so far
  bool dirty = false;                              // points added since the last write
  int64_t flushed_ms = 0;
  int64_t seen_ms = 0;
  int64_t pic_check_ms = 0;
  int64_t pic_mtime_ns = 0;          // the snapshot's at the latest check; 0 before the first
  std::optional<store::Event> ev{};  // the event row once a person is named
  std::unordered_map<std::string, Crossing> cross{};  // check-in point id -> the track there
};

// Counts the points in and keeps every stride-th; past kMaxTrackPoints the
// kept points at even positions stay (the first always) and the stride
// doubles, so a long track keeps an evenly thinned path of all of it.
void AddPoints(TrackState& state, std::span<const vision::pipeline::PathPoint> points);

struct TrackFeedOptions {
  store::Store* store = nullptr;     // required: events, tracking settings, event_tracks
  base::Clock* clock = nullptr;      // required: the worker clock
  TaskGroup* tasks = nullptr;        // required by Start: runs the track tasks
  std::filesystem::path data_dir{};  // the event pictures
  // The reviewer's Observe, republishing a displayed event whose picture
  // was rewritten; empty: nothing is republished.
  std::function<void(const std::string& event_id)> observe{};
  // Whether the camera's analysis is paused for its motor; empty: never.
  std::function<bool(const std::string& did)> ptz_paused{};
  // The restricted zones' share of a report, with the camera's tracking
  // zones by id (CameraZones); empty: none.
  std::function<void(const analysis::TrackPath& report, const zones::Regions& camera_zones)> zone_track{};
  // The check-in crossings' share: the report with its track's state.
  std::function<void(TrackState& state, const analysis::TrackPath& report)> crossings{};
  // Presence's share of a known person's batch of path points: the
  // camera, the event row, the person, their groups and the points' times.
  std::function<void(const std::string& did, const store::Event& ev, const std::string& person,
                     const std::vector<std::string>& groups, const std::vector<int64_t>& times)>
      sight{};
};

class TrackFeed {
 public:
  explicit TrackFeed(TrackFeedOptions options);
  TrackFeed(const TrackFeed&) = delete;
  TrackFeed& operator=(const TrackFeed&) = delete;

  ~TrackFeed();
  // The engine's on_track: offers the report to the queue without waiting;
  // false when the queue is full (or the feed closed) and it was dropped.
  bool OnTrack(const analysis::TrackPath& report);
  // Starts handling reports (those queued before too) on tasks of the
  // group, and a sweep every kTrackTick on the clock as a job of periodic;
  // both end with the group's token (a factory reset stops it too). Once.
  void Start(Periodic& periodic);
  // Once the group's tasks ended: takes no more reports, then writes and
  // forgets every track.
  void Close();

  // One report (the track task's, or a test's).
  void Take(const analysis::TrackPath& report);
  // Writes and forgets every track when all, else those idle over
  // kTrackIdle; writes dirty tracks not written for kPathWriteEvery.
  void FlushTracks(bool all);
  // Tracks held now (track task).
  size_t Tracks() const { return tracks_.size(); }

  // Zone id -> compiled region of the camera's tracking zones, read at most
  // once per kCameraZonesFor; empty on a store error.
  zones::Regions CameraZones(const std::string& did);
  // The compiled region of the camera's zone of that id; none when the
  // settings cannot be read or no zone has the id. Not cached.
  std::optional<vision::geom::RegionPtr> TrackingZone(const std::string& did, const std::string& zone_id);

  // Keeps a copy of the row as recently identified; past kIdentLimit
  // entries, those that ended over kIdentKeep ago are removed.
  void RememberIdentified(const store::Event& row);
  // The remembered row, else the store's; none when neither has it.
  std::optional<store::Event> Identified(const std::string& event_id);

 private:
  // One track task: the due sweep and the queued reports, until none is left.
  void Drain(std::stop_token stop);
  void FlushPath(const std::string& event_id, TrackState& state, int64_t now);
  void CheckPicture(const std::string& event_id, TrackState& state);
  // Crossings hands the report to the check-in crossings, Sight the batch
  // to presence.
  void Crossings(TrackState& state, const analysis::TrackPath& report);
  void Sight(const std::string& did, const store::Event& ev, const std::string& person,
             const std::vector<std::string>& groups, const std::vector<int64_t>& times);

  TrackFeedOptions opts_;
  store::Store& store_;
  base::Clock& clock_;
  base::BoundedQueue<analysis::TrackPath> queue_{kTrackQueue};
  std::atomic<bool> sweep_due_{false};  // set by the sweep's job, taken by the next drain
  std::shared_ptr<DrainTask> drain_;
  std::unordered_map<std::string, TrackState> tracks_;  // the track task's
  RegionCache zones_;

  std::mutex ident_mu_;                                   // guards idents_
  std::unordered_map<std::string, store::Event> idents_;  // guarded by ident_mu_
};

}  // namespace tavrel::worker
