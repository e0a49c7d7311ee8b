// Gesture check-ins: a raised hand at a check-in point whose gesture is
// "toggle" checks an absent person in and a present one out (or takes the
// place of a weaker automatic "in" of the last 10 minutes); a raised hand
// of someone the point does not serve fires the rules on unrecognised
// gestures, once per track and hour. The pipeline asks Query per person
// track whether to watch it for a raised hand; the engine hands finished
// gestures to OnGesture. At load-shedding level 2 gestures stop.
//
// Threads: Query and DegradeLevel run on many camera tasks at once: they
// read an immutable snapshot through an atomic pointer, take no lock and
// allocate nothing (a stale snapshot starts one refresh on a task of its
// own, guarded by an atomic flag). OnGesture runs on the engine's
// observation task and never waits: it offers the gesture to a queue of
// kGestureQueue, taken one at a time, in order, by one task that ends with
// the task group's stop (a run's stop or a factory reset). mu_ guards the
// cooldowns and the unrecognised tracks and is never held together with
// the check-in lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "analysis/engine.h"
#include "base/cancel.h"
#include "base/json_fwd.h"
#include "checkin/point.h"
#include "checkin/settings.h"
#include "rules/rule.h"
#include "store/events.h"
#include "vision/geom/region.h"
#include "vision/pipeline/config.h"
#include "worker/checkin/presence.h"

namespace tavrel::worker {

inline constexpr size_t kGestureQueue = 64;
inline constexpr int64_t kGestureSnapForMs = 3'000;
// One firing per unrecognised track within this time.
inline constexpr int64_t kUnrecognisedOnceMs = 3'600'000;
// Unrecognised tracks remembered at once; the oldest go first past this.
inline constexpr size_t kMaxGestureTracks = 4096;

// A toggle point with its gesture zone on each camera: no entry, the whole
// picture; an entry without a region, a tracking zone that is gone
// (nothing is in it).
struct GesturePoint {
  checkin::Point p = {};
  std::map<std::string, vision::geom::RegionPtr> zones = {};
};

struct GestureSnap {
  // A point watching a camera, as the question reads it.
  struct Watch {
    const GesturePoint* gp = nullptr;
    bool anywhere = false;                         // no gesture zone on the camera
    const vision::geom::Region* region = nullptr;  // null: a zone that is gone
  };

  int64_t at_ms = 0;
  std::vector<GesturePoint> points = {};  // gesture "toggle", in list order
  bool unknown = false;                   // a rule listens for unrecognised gestures
  checkin::Settings settings = {};
  // Camera -> the points watching it, in list order; made by Index.
  std::map<std::string, std::vector<Watch>, std::less<>> by_camera = {};

  // Fills by_camera from points; once, after points is complete (Watch
  // points into it, so a snapshot is never copied).
  void Index();
};

// What the load-shedding detail reports beside the level.
struct GestureLoad {
  int64_t hd_watching = 0;  // distinct cameras watched live in HD
  int64_t viewers = 0;      // live sessions
  int64_t hd_decoding = 0;  // analysed cameras decoding their HD stream
  int64_t cameras_analysed = 0;
};

struct GesturesOptions {
  Presence* presence = nullptr;  // its store, clock, zone and check-in state
  // The stored points, read afresh; throws the store's failure.
  std::function<std::vector<checkin::Point>()> load_points = {};
  // The region of the camera's tracking zone of that id; none when the
  // zone (or the settings) cannot be found.
  std::function<std::optional<vision::geom::RegionPtr>(const std::string& did, const std::string& zone_id)>
      tracking_zone = {};
  // The analysis load-shedding level; empty: 0. Called without locks.
  std::function<int()> degrade_level = {};
  // Why there is no pose estimator: empty when one is loaded.
  std::function<std::string()> pose_why = {};
  std::function<GestureLoad()> load = {};
  // The identified event row of a track; none when unknown.
  std::function<std::optional<store::Event>(const std::string& event_id)> identified = {};
  // The enabled rules with a check-in trigger, and the firing of one of
  // them for an event at now_ms; empty: no rules.
  std::function<std::vector<rules::Rule>()> checkin_rules = {};
  std::function<void(const rules::Rule&, const std::string& event_id, int64_t now_ms, const rules::Occurrence&)> fire =
      {};
  // The camera's display name; empty when unknown.
  std::function<std::string(const std::string& did)> camera_name = {};
  // Starts a task in the worker's task group.
  std::function<void(std::function<void(std::stop_token)>)> spawn = {};
};

class Gestures {
 public:
  explicit Gestures(GesturesOptions options) : o_(std::move(options)) {}
  Gestures(const Gestures&) = delete;
  Gestures& operator=(const Gestures&) = delete;

  int DegradeLevel() const { return o_.degrade_level ? o_.degrade_level() : 0; }
  // Whether a raised hand can check in at the point; the reason code when
  // not ("gesture_off", "pose_off", "pose_model_missing",
  // "pose_model_error", "load_shedding").
  std::pair<bool, std::string> Available(const checkin::Point& p) const;
  // {"code"}, with the load figures for "load_shedding".
  json::OrderedJson Detail(const std::string& reason) const;

  // The current snapshot (none before the first refresh); a missing or
  // stale one starts a refresh unless one runs. Never waits.
  std::shared_ptr<const GestureSnap> Snapshot();
  // Builds and publishes a snapshot now; a failed load gives no points.
  void Refresh();

  // Whether the pipeline should watch the track for a raised hand.
  vision::pipeline::GesturePlan Query(const std::string& did, const vision::pipeline::GestureQuery& q);
  // Queues the gesture without waiting; a full queue drops it with a
  // warning. The first call starts the gesture task.
  void OnGesture(const analysis::GestureEvent& g);
  // One gesture, as the gesture task handles it.
  void Checkin(const analysis::GestureEvent& g);

 private:
  void Unrecognized(const std::vector<checkin::Point>& matching, const analysis::GestureEvent& g);
  bool InGestureZone(const checkin::Point& p, const std::string& did, float x, float y) const;

  GesturesOptions o_;
  std::atomic<std::shared_ptr<const GestureSnap>> snap_;
  std::atomic<bool> refresh_{false};
  std::once_flag once_;
  base::BoundedQueue<analysis::GestureEvent> queue_{kGestureQueue};
  std::mutex mu_;                          // guards last_ and tracks_
  std::map<std::string, int64_t> last_;    // person -> their latest accepted gesture
  std::map<std::string, int64_t> tracks_;  // "did/track" -> its first unrecognised gesture
};

}  // namespace tavrel::worker
