// The restricted-zone watcher: every loaded zone with its watch rules and
// runtime, and the incidents that are open, kept in memory for the life of
// the worker; the incident records it stores; and what it tells viewers
// (incidents and zone states) through the state hub.
//
// Threads: any thread may call every public method. One mutex, mu_, guards
// all of the state below and is held through each public call. Lock order:
// mu_, then the store's, then the hub's; the only other lock that may be
// taken inside it is the camera-offline watch's. Nothing under mu_ makes a
// network call or sleeps. Values handed out are copies.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analysis/engine.h"
#include "analysis/line_crossing.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/zone.h"
#include "rules/rule.h"
#include "store/store.h"
#include "worker/checkin/presence.h"
#include "worker/zones/zone_alerts.h"
#include "zones/incident.h"
#include "zones/restricted_zone.h"
#include "zones/track_zones.h"
#include "zones/zone_state.h"

namespace tavrel::rules {
class Secrets;
}

namespace tavrel::worker {

class Periodic;

class EventHub;

using ZoneIncident = zones::Incident;

// One open incident as the zone's status lists it.
struct LiveIncident {
  std::string id = {};
  std::string rule_id = {};  // empty for the default rule
  std::string state = {};
  std::string object = {};  // "person" when the incident names none
  int64_t people = 0;
};
struct ZoneLiveStatus {
  std::string incident_id = {};  // the headline incident; empty when none
  int64_t people = 0;
  std::vector<LiveIncident> incidents = {};
};

// The keys of a text-keyed map in ascending byte order.
template <class Map>
std::vector<std::string> SortedKeys(const Map& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

struct ZoneWatcherOptions {
  store::Store* store = nullptr;
  base::Clock* clock = nullptr;
  base::Zone zone = {};  // schedules are read in it
  // The rule secrets sealer the definitions are opened with.
  std::function<const rules::Secrets&()> secrets = {};
  // Viewers' hub; none before the engine exists.
  std::function<EventHub*()> hub = {};
  // Why a binding's camera is not watched: "offline", "disabled",
  // "zone_missing", "no_analysis", or "watched"; none: always "watched".
  std::function<std::string(const zones::Binding& binding)> watch = {};
  // The id of the camera's open camera-offline event, empty when none;
  // takes the offline watch's own lock (inside the watcher's, never the
  // reverse).
  std::function<std::string(const std::string& did)> offline = {};
  // The group ids of a person from the gallery; none when it cannot answer.
  std::function<std::optional<std::vector<std::string>>(const std::string& person_id)> groups_of = {};
  // What alerts need (executor, grants, pictures, camera names).
  ZoneAlertsOptions alerts = {};
};

class ZoneWatcher {
 public:
  // A failed first load is tried again from later calls, first after
  // kLoadRetryFirstMs, then twice as long each time up to kLoadRetryMaxMs.
  static constexpr int64_t kLoadRetryFirstMs = 1'000;
  static constexpr int64_t kLoadRetryMaxMs = 60'000;
  // A track last seen inside this long ago or less still counts as there.
  static constexpr int64_t kLiveMs = 3'000;
  // Publications carry only the newest alerts and tracks.
  static constexpr size_t kPublishedAlerts = 3;
  static constexpr size_t kPublishedTracks = 20;
  // Tracks followed at most; past it the one seen longest ago (without a
  // hold, when there is one) is forgotten.
  static constexpr size_t kMaxTracks = 4096;

  explicit ZoneWatcher(ZoneWatcherOptions options);
  ZoneWatcher(const ZoneWatcher&) = delete;
  ZoneWatcher& operator=(const ZoneWatcher&) = delete;

  // After the API created, replaced or deleted the zone: reloads it, or,
  // when its row is gone (or cannot be read), ends its open incidents and
  // forgets it.
  void ZoneChanged(const std::string& zone_id);
  // Replaces the zone's manual switch (none clears it), stores the runtime
  // and announces the zone. Throws store::kErrNotFound for a zone that is
  // not loaded and the store's errors (the switch then stays in memory,
  // unannounced).
  void SetZoneOverride(const std::string& zone_id, std::optional<zones::Override> override);
  ZoneLiveStatus ZoneLive(const std::string& zone_id);
  // A copy of the incident, from memory or from the store; throws
  // store::kErrNotFound and decoding errors.
  ZoneIncident Incident(const std::string& id);
  // Records the acknowledgement; throws kErrAckedAlready (worker/ruleset/incidents.h), the
  // store's and decoding errors, and then changes nothing.
  ZoneIncident AckIncident(const std::string& id, const zones::Actor& by, const std::string& note);
  // Whether a loaded zone binds the camera (the camera must come home).
  bool BindsCamera(const std::string& did);
  // Loads the zones unless done (the first call ends what an earlier run
  // left open); the worker calls it once at start.
  void Load();
  // Opens an intrusion under its rule of a loaded zone: stored, published
  // "new". The track path's way in; false when the zone is not loaded or
  // the rule has an open incident.
  bool OpenIntrusion(ZoneIncident inc);

  // The track feed's share of every track report (zone_track.cpp), with
  // the camera's tracking zones by id.
  void Track(const analysis::TrackPath& update, const zones::Regions& camera_zones);
  // One pass of the watcher's clock (zone_tick.cpp).
  void Tick();
  // Loads at once, then ticks every kTickMs, as a job of periodic until it
  // or its group stops (the worker's group stops on reset).
  void Start(Periodic& periodic);
  // A new check-in that is not provisional: starts or ends duty spells at
  // the zones that name its point (zone_duty.cpp).
  void Checkin(const FinalCheckin& f);
  // Appends an alert's record to the incident (live, else stored), stores
  // and publishes it "update"; dropped when the incident is gone.
  void RecordAlert(const std::string& incident_id, zones::Alert alert);
  // Stops and joins the alert and keep tasks; before the executor and the
  // store close.
  void Stop();
  // The shared viewers who receive alerts for the cameras (the one rule for
  // zone and alarm pushes); takes no watcher lock.
  std::vector<std::string> AlertRecipients(const std::vector<std::string>& dids) {
    return alerts_.AlertRecipients(dids);
  }

  static constexpr int64_t kTickMs = 1'000;

 private:
  // Tests drive the tick's track steps and count the tracks through it.
  friend struct ZoneTrackSeam;
  // Tests count the tracks the tick forgets.
  friend struct ZoneTickSeam;

  struct Zone {
    // Every field as the watcher's state; see the .cpp for their use.
    std::string id;
    zones::ZoneDef def;
    std::vector<zones::WatchRule> rules;
    zones::Runtime rt;
    std::string said;                          // state|source|until last announced
    std::string state;                         // as the tick saw it last
    std::map<std::string, ZoneIncident> open;  // by rule id, "" for the default rule
    std::vector<ZoneIncident> pending;
    std::map<std::string, int64_t> below;
    std::map<std::string, ZoneIncident> unwatched;  // by camera
    std::map<std::string, int64_t> blind_from;
  };

  // One track's relation to one camera binding of a zone.
  struct Bind {
    bool in = false;
    int run = 0;  // consecutive points whose insideness differs from in
    int64_t run_start_ms = 0;
    int64_t in_since_ms = 0;  // 0 while outside
    int64_t last_in_ms = 0;   // kept after leaving
    bool long_stay = false;   // the stay has lasted the zone's min_seconds
    analysis::LineCrossing line = {};
    bool by_line = false;  // crossed onto the inside side and not gone back
  };
  // An intrusion held back until recognition decides.
  struct Hold {
    std::string zone_id;
    std::string rule_id;
    int64_t at_ms = 0;
    int64_t entered_ms = 0;
    int64_t last_in_ms = 0;
    int64_t until_ms = 0;
  };
  struct WatchedTrack {
    std::string did;
    std::string kind;
    std::string label;
    std::string person;
    std::vector<std::string> groups;
    int64_t seen_ms = 0;
    bool ended = false;                                   // ended, but holds remain
    int64_t last_ts_ms = 0;                               // the latest point taken
    std::map<std::string, Bind> binds;                    // zone id "|" binding index
    std::map<std::string, analysis::LineCrossing> lines;  // zone id "|" rule id
    std::map<std::string, Hold> held;                     // zone id "|" rule id
  };
  // One rule's hit within one update; at 0: none.
  struct Hit {
    int64_t at_ms = 0;
    int64_t entered_ms = 0;
    int64_t last_in_ms = 0;
  };
  // One track inside a zone for a rule.
  struct Inside {
    std::string key;  // track key
    std::string did;
    int64_t entered_ms = 0;
    int64_t last_in_ms = 0;
  };

  void ZoneLoadLocked();
  void ZoneLoadOneLocked(const store::StoredZone& row);
  void EndInterruptedLocked();
  void EndIncidentLocked(ZoneIncident& inc, int64_t at_ms);
  void PutIncidentLocked(const ZoneIncident& inc);
  void PublishIncidentLocked(const ZoneIncident& inc, std::string_view op);
  void AnnounceZoneLocked(Zone& z, int64_t now_ms);
  void SaveRuntimeLocked(const Zone& z);
  ZoneIncident* FindLocked(const std::string& id);

  // Track path (zone_track.cpp).
  // Points stamped this far ahead of the clock, or older than a forgotten
  // track, are not taken.
  static constexpr int64_t kPointAheadMs = 10'000;
  static constexpr int64_t kPointBehindMs = 120'000;
  // Feeds the binding every point; hits of the zone's rules by index.
  static void StepBind(const Zone& z, const zones::Binding& binding, const vision::geom::Region* region, Bind& b,
                       const std::vector<vision::pipeline::PathPoint>& pts, std::vector<Hit>& hits);
  // The zone's line rules on the track's camera.
  static void StepLines(const Zone& z, std::string_view cls, const std::string& did, WatchedTrack& t,
                        const std::vector<vision::pipeline::PathPoint>& pts, std::vector<Hit>& hits);
  void TrackZoneLocked(Zone& z, std::string_view cls, bool decided, const analysis::TrackPath& update,
                       const zones::Regions& camera_zones, WatchedTrack& t,
                       const std::vector<vision::pipeline::PathPoint>& pts, std::vector<Hit>& hits, int64_t now_ms,
                       int64_t latest_ms);
  // The displayed event that holds the track's row (the row itself when
  // it was not merged or cannot be read).
  std::string DisplayedLocked(const std::string& row_id);
  void ForgetStalestTrackLocked();
  // Drops every track's binding and line states of the zone (reloaded or
  // gone): they are rebuilt from the next points.
  void ForgetStaysLocked(const std::string& zone_id);
  void ZoneRuleTrackLocked(Zone& z, const zones::WatchRule& rule, const std::string& key, WatchedTrack& t,
                           const Hit& hit, int64_t largest_last_in_ms, bool decided, int64_t latest_ms);
  void IntrudeLocked(Zone& z, const zones::WatchRule& rule, const std::string& key, const std::string& did,
                     const WatchedTrack& t, int64_t at_ms, int64_t entered_ms, int64_t last_in_ms);
  std::vector<Inside> InsideOfLocked(const Zone& z, const zones::WatchRule& rule, int64_t at_ms, bool need_long);
  std::vector<Inside> CountInLocked(const Zone& z, const zones::WatchRule& rule, int64_t at_ms);
  void ZoneCountLocked(Zone& z, const zones::WatchRule& rule, int64_t now_ms);
  // The zone's state has just turned "closed".
  void ZoneClosingLocked(Zone& z, int64_t at_ms);
  // The tick's first step: holds whose grace ran out intrude.
  void ReleaseHoldsLocked(int64_t now_ms);

  // Tick (zone_tick.cpp).
  void TickLocked(int64_t now_ms);
  // Watch answers of one tick by did "|" tracking zone: zones sharing a
  // camera ask once.
  using WatchMemo = std::map<std::string, std::string>;
  void TickZoneLocked(Zone& z, int64_t now_ms, WatchMemo& memo);
  void TickOpenLocked(Zone& z, int64_t now_ms);
  // Whether the open incident's end condition holds; end_ms is its end.
  bool EndsLocked(const Zone& z, const zones::WatchRule& rule, const ZoneIncident& inc, int64_t now_ms,
                  int64_t& end_ms);
  // The incident's next repeat alert while it alerts unacknowledged.
  void RepeatLocked(Zone& z, const zones::WatchRule& rule, ZoneIncident& inc, int64_t now_ms);
  void TickUnwatchedLocked(Zone& z, bool watched, int64_t now_ms, WatchMemo& memo);
  void OpenUnwatchedLocked(Zone& z, const std::string& did, const std::string& reason, int64_t now_ms);
  // The hourly deletions for the whole hub; outside mu_.
  void Prune(int64_t now_ms);
  // A zone's own state action (the run's set_state): takes no lock.
  void ZoneSwitchLocked(Zone& z, const zones::WatchRule& rule, const rules::Action& action);
  // The people inside now: the incident's not exempt tracks inside within
  // kLiveMs on the camera that has the most (cameras are never added).
  static int64_t PeopleNow(const ZoneIncident& inc, int64_t now_ms);

  ZoneWatcherOptions opts_;
  store::Store& store_;
  base::Clock& clock_;

  std::mutex mu_;
  // Set once a load read the zone list; a failed read is tried again at
  // retry_at_ms_ (the load flag of a first read that failed would
  // otherwise leave every zone unguarded until the API changed one).
  bool loaded_ = false;
  int64_t retry_at_ms_ = 0;
  int64_t retry_ms_ = 0;
  bool interrupted_done_ = false;
  std::map<std::string, Zone> zones_;
  std::map<std::string, WatchedTrack> tracks_;  // by track key (the track's event row)
  int64_t pruned_ms_ = 0;                       // the last prune; 0 before the first
  // Declared last: its tasks stop and are joined before the state they
  // record into goes.
  ZoneAlerts alerts_;
};

}  // namespace tavrel::worker
