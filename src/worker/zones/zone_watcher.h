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

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/zone.h"
#include "store/store.h"
#include "zones/incident.h"
#include "zones/restricted_zone.h"
#include "zones/zone_state.h"

namespace tavrel::rules {
class Secrets;
}

namespace tavrel::worker {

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

 private:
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

  void ZoneLoadLocked();
  void ZoneLoadOneLocked(const store::StoredZone& row);
  void EndInterruptedLocked();
  void EndIncidentLocked(ZoneIncident& inc, int64_t at_ms);
  void PutIncidentLocked(const ZoneIncident& inc);
  void PublishIncidentLocked(const ZoneIncident& inc, std::string_view op);
  void AnnounceZoneLocked(Zone& z, int64_t now_ms);
  void SaveRuntimeLocked(const Zone& z);
  ZoneIncident* FindLocked(const std::string& id);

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
};

}  // namespace tavrel::worker
