// Lock events in the worker: what the analysis reports of each camera's
// locks (people near them, state changes, events) and what an event sets
// off: the lock's incident, its own actions, the lock rules that match and
// are due, and their pushes. The offline-camera watcher sends camera_offline
// through the same path, and the rules test endpoint tries lock rules here.
//
// Each lock (or, without a lock, its camera) has a bounded queue of its
// own, and a shared pool of runners takes the queues in turn, one event of
// one queue at a time: a lock's events are handled in the order they came,
// one at a time, and a slow or busy lock neither delays nor drops another
// lock's events beyond the pool's size. When a lock's queue is full, its
// lowest-ranked event goes (the oldest of them; the newcomer when it ranks
// no higher), so a "lock_removed" is never dropped for a lesser event. The
// drops are counted and logged by the next event a runner takes, and by
// Close.
//
// Names: a push title naming a person ("touched_by", "approaching_by") is
// only used when every shared viewer who would get the camera's push holds
// "names" (names_shown): the executor sends one notification to all
// recipients, so otherwise everyone, the owner too, gets the plain title.
//
// Threads: OnLock runs on the analysis engine's task and returns at once
// for events; LockEvent and TestLockRule run on the caller's task. mu_
// guards the fallback cooldowns and is held only for their reads and
// writes; queue_mu_ only for the queues. No lock is held across a
// store, service or executor call. Close stops taking events, drops what
// is queued, stops the running actions and joins the runners; callers of
// LockEvent must have returned before it (the worker joins its tasks
// first) and the store, the services and the executor outlive it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "actions/run.h"
#include "analysis/engine.h"
#include "base/cancel.h"
#include "base/clock.h"
#include "base/json_fwd.h"
#include "base/zone.h"
#include "rules/rule.h"
#include "store/locks.h"
#include "store/store.h"

namespace tavrel::actions {
class Executor;
}
namespace tavrel::rules {
class Secrets;
}

namespace tavrel::worker {

class LockService;
class OwnerKeys;
struct ViewerContext;

inline constexpr size_t kLockEventRunners = 16;
inline constexpr size_t kLockEventDepth = 64;
inline constexpr std::chrono::milliseconds kLockRunLimit{30'000};
inline constexpr char kTestEventId[] = "evt_test";

// Whether a person's name may be in a push title of the camera: every
// usable grant that gets its pushes ("notify" and the camera) holds
// "names". False while the grants cannot be read.
bool NamesShown(const ViewerContext& viewers, const OwnerKeys& owner, std::string_view worker_id,
                const std::string& did);

struct LockEventsOptions {
  store::Store* store = nullptr;
  base::Clock* clock = nullptr;
  std::filesystem::path data_dir = {};  // root of the event pictures
  std::string time_zone = {};           // of the rules' schedules; empty or unknown: the machine's
  LockService* locks = nullptr;         // incidents, people and published states
  std::function<actions::Executor&()> executor = {};
  std::function<const rules::Secrets&()> secrets = {};
  // Whether the camera is turning; none: never.
  std::function<bool(const std::string& did)> ptz_paused = {};
  // Display names; none or "" for none (a camera then shows its id).
  std::function<std::string(const std::string& did)> camera_name = {};
  std::function<std::string(const std::string& person_id)> person_name = {};
  std::function<std::vector<std::string>(const std::string& person_id)> groups_of = {};
  // Whether a person's name may be in the camera's push title (see above);
  // none: never.
  std::function<bool(const std::string& did)> names_shown = {};
  // Marks an event alerted (the reviewer); none: a state action without a
  // state fails "no review".
  std::function<void(const std::string& event_id, const json::Json& alert)> alert = {};
  size_t runners = kLockEventRunners;                   // most tasks handling events; at least 1
  size_t depth = kLockEventDepth;                       // events waiting per lock; at least 1
  std::chrono::milliseconds run_limit = kLockRunLimit;  // each action list
};

class LockEvents {
 public:
  explicit LockEvents(LockEventsOptions options);
  ~LockEvents();  // Close
  LockEvents(const LockEvents&) = delete;
  LockEvents& operator=(const LockEvents&) = delete;

  // The analysis engine's lock callback (its three forms); never throws.
  void OnLock(const analysis::LockUpdate& update);
  // All consequences of one event, on the caller's task, counted in Runs;
  // nothing after Close. Never throws.
  void LockEvent(const analysis::LockUpdate& update);
  // A test run of a lock rule's actions (trigger kinds of rules::kLockKinds
  // but smoke_alarm and co_alarm): event "evt_test", lock "Test", no
  // picture, nothing recorded.
  std::vector<rules::Result> TestLockRule(const base::Deadline& ctx, const rules::Rule& rule);
  // See the threading note; idempotent.
  void Close();

  // Events queued or being handled.
  int64_t Runs() const { return runs_.load(); }
  // Events dropped since the start (a full queue, or after Close).
  int64_t Dropped() const { return dropped_total_.load(); }

  // The run of one firing (exposed for the tests of its fields).
  actions::Run LockRun(const std::string& source, const std::string& event_id,
                       const std::optional<store::LockIncident>& incident, const rules::Rule& rule,
                       const rules::Occurrence& occ);
  actions::Notification LockNotification(const rules::Occurrence& occ);

 private:
  // One lock's (or camera's) events; on at most one runner at a time.
  struct LockQueue {
    std::deque<analysis::LockUpdate> events;
    bool running = false;
  };
  struct LockFire {
    int64_t last_ms = 0;
    int64_t rank = 0;
  };

  void Enqueue(const analysis::LockUpdate& update);
  void RunnerLoop(std::stop_token stop);
  void ReportDropped(const char* why);
  void Handle(const analysis::LockUpdate& u, std::stop_token stop);
  rules::Occurrence OccurrenceOf(const analysis::LockUpdate& u, int64_t at_ms);
  // The own actions without an incident: the lock's cooldown and rank.
  bool FallbackDue(const std::string& lock_id, int64_t at_ms, int64_t cooldown_seconds, int64_t rank);
  void RunRules(const rules::Occurrence& occ, const std::optional<store::LockIncident>& incident, bool push,
                std::stop_token stop);
  void RunLockActions(const std::string& source, const std::optional<store::LockIncident>& incident,
                      const rules::Rule& rule, const rules::Occurrence& occ, std::stop_token stop);

  LockEventsOptions opts_;
  store::Store& store_;
  base::Clock& clock_;
  const base::Zone zone_;

  std::mutex mu_;
  std::map<std::string, LockFire> fire_;  // guarded by mu_; one entry per lock that fell back

  std::atomic<bool> closed_{false};
  std::atomic<int64_t> runs_{0};
  std::atomic<int64_t> dropped_{0};  // not yet logged
  std::atomic<int64_t> dropped_total_{0};

  std::mutex queue_mu_;  // guards the three below
  std::condition_variable_any ready_cv_;
  // A key is here while it has events or runs; in ready_ while it has
  // events and no runner, in the order it became so.
  std::unordered_map<std::string, LockQueue> queues_;
  std::deque<std::string> ready_;
  // Started as locks become busy, one per busy lock up to opts_.runners,
  // and kept: an idle hub that never had a lock event holds none.
  std::vector<std::jthread> runners_;  // last: they stop before the queues go
};

}  // namespace tavrel::worker
