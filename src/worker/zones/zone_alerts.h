// A restricted zone's alerts: who receives them, the executor run of an
// incident, the first alert and its repeats, escalation steps, and the
// keep run of a track that joins an incident. The watcher calls Alert,
// Escalate and Keep under its lock; they change the incident and run the
// zone's own state actions there, and hand everything slow (pushes, HTTP
// posts, sounds, pins) to tasks of their own on deep copies, which report
// back through the record hook (which takes the watcher lock).
//
// Threads: any; the tasks run on threads of their own until Stop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "actions/run.h"
#include "actions/tasks.h"
#include "base/cancel.h"
#include "base/clock.h"
#include "rules/rule.h"
#include "store/store.h"
#include "worker/shares/grantview.h"
#include "zones/incident.h"
#include "zones/restricted_zone.h"
#include "zones/watch_rules.h"

namespace tavrel::actions {
class Executor;
}

namespace tavrel::worker {

class OwnerKeys;

struct ZoneAlertsOptions {
  store::Store* store = nullptr;  // grants, event pictures; the watcher's when null
  base::Clock* clock = nullptr;   // the watcher's when null
  std::filesystem::path data_dir = {};
  // The worker's action executor; none: alerts record nothing but their
  // own state actions.
  std::function<actions::Executor&()> executor = {};
  // The camera's display name, empty when it has none.
  std::function<std::string(const std::string& did)> camera_name = {};
  // Whose grants are checked for recipients: the stored grants are read
  // through viewers (its store and clock default to the ones above) and
  // verified with the owner's keys for this hub; no owner: no recipients.
  ViewerContext viewers = {};
  const OwnerKeys* owner = nullptr;
  std::string worker_id = {};
};

class ZoneAlerts {
 public:
  // The most shared viewers one alert is addressed to.
  static constexpr size_t kMaxRecipients = 50;
  // Each escalation step or repeat comes at least this long after the
  // previous alert; every alert task's time limit.
  static constexpr int64_t kSpacingMs = 30'000;

  using Record = std::function<void(const std::string& incident_id, zones::Alert alert)>;
  ZoneAlerts(ZoneAlertsOptions options, Record record);
  ~ZoneAlerts();
  ZoneAlerts(const ZoneAlerts&) = delete;
  ZoneAlerts& operator=(const ZoneAlerts&) = delete;

  // The shared viewers whose usable grant gives "alerts" on one of the
  // cameras, by grant order, at most kMaxRecipients; none on a store error.
  std::vector<std::string> AlertRecipients(const std::vector<std::string>& dids);
  // Those of them the rule and its first steps escalation steps allow.
  std::vector<std::string> RuleRecipients(const std::vector<std::string>& dids, const zones::WatchRule& rule,
                                          int64_t steps);

  // An alert of the incident (repeat 0: the first). Under the watcher lock:
  // sets the alert times, runs the zone's own state actions through
  // own_state at once, starts a task for the rest. An unwatched incident
  // runs only the rule's notify, http_post and sound actions; a repeat
  // leaves out pins and state actions that name a state. Without an
  // executor only the zone's own state actions run and nothing is recorded.
  void Alert(const std::string& zone_id, const zones::ZoneDef& def, const zones::WatchRule& rule, zones::Incident& inc,
             int64_t repeat, const std::function<void(const rules::Action&)>& own_state);
  // The next escalation step when due. Under the watcher lock; put stores
  // the incident (no publication). Answers whether escalation is finished.
  bool Escalate(const zones::ZoneDef& def, const std::vector<zones::WatchRule>& rules, zones::Incident& inc,
                int64_t now_ms, const std::function<void(const zones::Incident&)>& put);
  // Pins the events of a track that joined the incident, when the rule has
  // a "pin" or "keep" action; nothing is recorded.
  void Keep(const zones::ZoneDef& def, const zones::WatchRule& rule, const zones::Incident& inc,
            const zones::IncTrack& entry);
  // The executor run of an incident (rule null for unwatched incidents).
  actions::Run ZoneRun(const zones::ZoneDef& def, const zones::Incident& inc, const zones::WatchRule* rule,
                       int64_t repeat, std::vector<std::string> accounts);

  // Stops the running tasks and joins them; later alerts start none. Call
  // it without the watcher lock (the tasks record through it).
  void Stop();
  // Tasks running now.
  int Running() const;

 private:
  actions::Executor* ExecutorOrNull() const;
  // A task with the alerts' stop token and a kSpacingMs time limit; none
  // once stopped.
  void Start(std::function<void(const base::Deadline&)> fn);

  ZoneAlertsOptions opts_;
  Record record_;
  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_
  std::stop_source stop_;
  actions::Tasks tasks_;  // last: joined before the rest goes
};

}  // namespace tavrel::worker
