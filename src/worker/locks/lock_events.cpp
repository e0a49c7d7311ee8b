#include "worker/locks/lock_events.h"

#include <algorithm>

#include "actions/executor.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "locks/definition.h"
#include "locks/incident.h"
#include "locks/push_text.h"
#include "rules/match.h"
#include "rules/secrets.h"
#include "store/events.h"
#include "worker/events/event_picture.h"
#include "worker/hub/localviewer.h"
#include "worker/owner/ownerkey.h"
#include "worker/shares/grantview.h"
#include "worker/locks/lock_service.h"

namespace tavrel::worker {
namespace {

// Graver events need an acknowledgement of their pushes.
bool NeedsAck(std::string_view kind) { return kind == "lock_moved" || kind == "lock_removed"; }

std::string Call(const std::function<std::string(const std::string&)>& fn, const std::string& arg) {
  return fn ? fn(arg) : std::string();
}

}  // namespace

bool NamesShown(const ViewerContext& viewers, const OwnerKeys& owner, std::string_view worker_id,
                const std::string& did) {
  try {
    for (const auto& view : UsableGrants(viewers, owner, worker_id, "", "notify")) {
      if (view->Has("notify") && view->Allows(did) && !view->Has("names")) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

LockEvents::LockEvents(LockEventsOptions options)
    : opts_(std::move(options)),
      store_(*opts_.store),
      clock_(opts_.clock != nullptr ? *opts_.clock : base::SystemClock()),
      zone_(base::Zone::NamedOrLocal(opts_.time_zone)) {
  opts_.depth = std::max<size_t>(opts_.depth, 1);
  opts_.runners = std::max<size_t>(opts_.runners, 1);
}

LockEvents::~LockEvents() { Close(); }

void LockEvents::Close() {
  if (closed_.exchange(true)) return;
  std::vector<std::jthread> runners;
  {
    // Enqueue starts runners only while not closed, under this lock.
    std::lock_guard lk(queue_mu_);
    runners = std::move(runners_);
  }
  for (auto& r : runners) r.request_stop();
  for (auto& r : runners) {
    if (r.joinable()) r.join();
  }
  int64_t left = 0;
  {
    std::lock_guard lk(queue_mu_);
    for (const auto& [key, q] : queues_) left += static_cast<int64_t>(q.events.size());
    queues_.clear();
    ready_.clear();
  }
  runs_ -= left;
  dropped_ += left;
  dropped_total_ += left;
  ReportDropped("lock events dropped");
}

void LockEvents::OnLock(const analysis::LockUpdate& u) {
  try {
    if (u.lock_id.empty() && u.event_id.empty()) {
      opts_.locks->SetPeople(u.did, u.people);
      opts_.locks->PublishLocks(u.did);
    } else if (!u.event_id.empty()) {
      if (opts_.ptz_paused && opts_.ptz_paused(u.did)) {
        log::Info("lock event while the camera turns: not alerted", {{"did", u.did}, {"event", u.event}});
        return;
      }
      Enqueue(u);
    } else if (!u.state.empty()) {
      try {
        store::SetLockState(store_, u.lock_id, u.state, u.at_ms);
      } catch (const std::exception& e) {
        log::Warn("lock state not stored", {{"kind", KindOf(e)}});
      }
      opts_.locks->PublishLocks(u.did);
    }
  } catch (const std::exception& e) {
    // The engine's task goes on whatever a publication does.
    log::Warn("lock report not handled", {{"did", u.did}, {"kind", KindOf(e)}});
  }
}

namespace {

// What a full queue gives up first: the lowest rank, and a lock's removal
// above every other kind.
int64_t KeepRank(std::string_view kind) { return kind == "lock_removed" ? 4 : locks::Rank(kind); }

// Makes room in a full (so not empty) queue for u by dropping its oldest
// lowest-ranked event when that ranks below u; false when u itself is to go.
bool MakeRoom(std::deque<analysis::LockUpdate>& events, const analysis::LockUpdate& u) {
  auto lowest = events.begin();
  for (auto it = events.begin(); it != events.end(); ++it) {
    if (KeepRank(it->event) < KeepRank(lowest->event)) lowest = it;
  }
  if (KeepRank(lowest->event) >= KeepRank(u.event)) return false;
  events.erase(lowest);
  return true;
}

}  // namespace

void LockEvents::Enqueue(const analysis::LockUpdate& u) {
  // A lock's events, or a camera's when they name no lock, share a queue.
  const std::string& key = u.lock_id.empty() ? u.did : u.lock_id;
  bool dropped = true;
  {
    std::lock_guard lk(queue_mu_);
    if (!closed_) {
      LockQueue& q = queues_[key];
      const bool room = q.events.size() < opts_.depth;
      if (room || MakeRoom(q.events, u)) {
        q.events.push_back(u);
        if (room) ++runs_;
        dropped = !room;  // the event that made room for u
        if (!q.running && q.events.size() == 1) {
          ready_.push_back(key);
          // A runner for every busy lock, up to the pool's size: a slow
          // lock holds only its own.
          if (runners_.size() < std::min(opts_.runners, queues_.size())) {
            runners_.emplace_back([this](std::stop_token stop) { RunnerLoop(stop); });
          }
          ready_cv_.notify_one();
        }
      }
    }
  }
  if (!dropped) return;
  ++dropped_;
  ++dropped_total_;
}

void LockEvents::ReportDropped(const char* why) {
  if (const int64_t n = dropped_.exchange(0); n > 0) log::Warn(why, {{"count", n}});
}

void LockEvents::RunnerLoop(std::stop_token stop) {
  for (;;) {
    std::string key;
    analysis::LockUpdate u;
    {
      std::unique_lock lk(queue_mu_);
      if (!ready_cv_.wait(lk, stop, [&] { return !ready_.empty(); })) return;
      key = std::move(ready_.front());
      ready_.pop_front();
      LockQueue& q = queues_.at(key);
      q.running = true;
      u = std::move(q.events.front());
      q.events.pop_front();
    }
    ReportDropped("lock events dropped: queue full");
    Handle(u, stop);
    --runs_;
    std::lock_guard lk(queue_mu_);
    LockQueue& q = queues_.at(key);
    q.running = false;
    if (q.events.empty()) {
      queues_.erase(key);
    } else {
      // To the back: every waiting lock gets its turn before this one's next.
      ready_.push_back(std::move(key));
      ready_cv_.notify_one();
    }
  }
}

void LockEvents::LockEvent(const analysis::LockUpdate& u) {
  if (closed_) return;
  ++runs_;
  Handle(u, {});
  --runs_;
}

void LockEvents::Handle(const analysis::LockUpdate& u, std::stop_token stop) {
  try {
    const int64_t at_ms = u.at_ms != 0 ? u.at_ms : clock_.NowMs();
    rules::Occurrence occ = OccurrenceOf(u, at_ms);
    std::optional<store::StoredLock> row;
    std::optional<locks::LockDef> def;
    if (!u.lock_id.empty()) {
      try {
        row = store::GetLock(store_, u.lock_id);
      } catch (const std::exception& e) {
        if (!IsSentinel(e, store::kErrNotFound)) {
          log::Warn("lock event not handled: lock not read", {{"lock_id", u.lock_id}, {"kind", KindOf(e)}});
          return;
        }
      }
      // A lock of another camera is as unknown as a missing one.
      if (!row || !row->armed || row->did != u.did) {
        log::Info("lock event of a deleted or disarmed lock: not alerted",
                  {{"lock_id", u.lock_id}, {"event", u.event}});
        return;
      }
      try {
        def = locks::Decode(row->definition, row->id, &opts_.secrets());
        occ.lock = occ.label = def->name;
      } catch (const std::exception& e) {
        log::Warn("lock definition unreadable", {{"lock_id", u.lock_id}, {"kind", KindOf(e)}});
      }
    }

    std::optional<store::LockIncident> incident;
    bool push = true;
    if (row) {
      try {
        store::LockIncident out;
        push = opts_.locks->LockIncident(at_ms, *row, u.event, u.event_id, &out);
        incident = std::move(out);
      } catch (const std::exception& e) {
        log::Warn("lock incident not stored", {{"lock_id", u.lock_id}, {"kind", KindOf(e)}});
      }
    }

    if (def && !def->actions.empty()) {
      const bool run = incident ? push : FallbackDue(row->id, at_ms, def->cooldown_seconds, locks::Rank(u.event));
      if (run) {
        rules::Rule own;
        own.id = row->id;
        own.trigger.kind = u.event;
        own.actions = def->actions;
        RunLockActions("lock", incident, own, occ, stop);
      }
    }
    RunRules(occ, incident, push, stop);
  } catch (const std::exception& e) {
    log::Error("lock event failed", {{"event_id", u.event_id}, {"kind", KindOf(e)}});
  }
}

rules::Occurrence LockEvents::OccurrenceOf(const analysis::LockUpdate& u, int64_t at_ms) {
  rules::Occurrence occ;
  occ.kind = u.event;
  occ.event_id = u.event_id;
  occ.did = u.did;
  occ.camera = Call(opts_.camera_name, u.did);
  if (occ.camera.empty()) occ.camera = u.did;
  if (!u.person_id.empty()) {
    occ.person_id = u.person_id;
    occ.person = Call(opts_.person_name, u.person_id);
    if (opts_.groups_of) occ.groups = opts_.groups_of(u.person_id);
  }
  occ.time_ms = at_ms;
  occ.lock_id = u.lock_id;
  occ.meters = u.meters;
  return occ;
}

bool LockEvents::FallbackDue(const std::string& lock_id, int64_t at_ms, int64_t cooldown_seconds, int64_t rank) {
  std::lock_guard lk(mu_);
  auto it = fire_.find(lock_id);
  if (it != fire_.end() && at_ms - it->second.last_ms < cooldown_seconds * 1000 && rank <= it->second.rank) {
    return false;
  }
  fire_[lock_id] = LockFire{at_ms, rank};
  return true;
}

void LockEvents::RunRules(const rules::Occurrence& occ, const std::optional<store::LockIncident>& incident, bool push,
                          std::stop_token stop) {
  std::vector<store::StoredRule> stored;
  try {
    stored = store::Rules(store_);
  } catch (const std::exception& e) {
    log::Warn("lock rules not read", {{"kind", KindOf(e)}});
    return;
  }
  for (const auto& row : stored) {
    if (stop.stop_requested()) return;
    rules::Rule rule;
    try {
      rule = rules::Unmarshal(row.definition, row.id, &opts_.secrets());
    } catch (const std::exception&) {
      continue;
    }
    rule.id = row.id;
    const int64_t last_fired_ms = row.last_fired_ms >= 1 ? row.last_fired_ms : 0;
    if (!rules::MatchesLock(rule, occ) || !rules::Due(rule, occ.time_ms, zone_, last_fired_ms)) continue;
    if (!push) {
      // The incident was pushed already: no second push, no second escalation.
      std::erase_if(rule.actions, [](const rules::Action& a) { return a.kind == "notify" || a.kind == "escalate"; });
      if (rule.actions.empty()) continue;
    }
    try {
      store::SetRuleFired(store_, row.id, occ.time_ms);
    } catch (const std::exception& e) {
      log::Error("rule cooldown not stored", {{"rule_id", row.id}, {"kind", KindOf(e)}});
    }
    log::Info("rule fired",
              {{"rule_id", row.id}, {"trigger", rule.trigger.kind}, {"event_id", occ.event_id}, {"did", occ.did}});
    RunLockActions("rule", incident, rule, occ, stop);
  }
}

void LockEvents::RunLockActions(const std::string& source, const std::optional<store::LockIncident>& incident,
                                const rules::Rule& rule, const rules::Occurrence& occ, std::stop_token stop) {
  std::vector<rules::Action> list = rule.actions;
  if (NeedsAck(occ.kind)) {
    for (auto& a : list) {
      if (a.kind == "notify") a.until_ack = true;
    }
  }
  const auto ctx = base::Deadline::In(opts_.run_limit, std::move(stop), clock_);
  opts_.executor().RunAll(ctx, LockRun(source, occ.event_id, incident, rule, occ), list);
}

actions::Run LockEvents::LockRun(const std::string& source, const std::string& event_id,
                                 const std::optional<store::LockIncident>& incident, const rules::Rule& rule,
                                 const rules::Occurrence& occ) {
  actions::Run run;
  run.source = source;
  run.rule_id = rule.id;
  run.rule_name = rule.name;
  run.trigger = rule.trigger.kind;
  run.run_id = event_id;
  run.occ = occ;
  run.vars = {{"object", occ.lock}};
  run.push = LockNotification(occ);
  run.events = {event_id};
  if (incident) {
    run.incident = incident->id;
    run.severity = incident->severity;
  }
  if (!occ.lock_id.empty()) run.thread = "lock:" + occ.lock_id;
  if (!event_id.empty() && event_id != kTestEventId) {
    run.picture = [s = &store_, dir = opts_.data_dir, event_id](const base::Deadline&) {
      return EventPicture(*s, dir, event_id);
    };
  }
  run.publish = [alert = opts_.alert, event_id, rule_id = rule.id, name = rule.name,
                 trigger = rule.trigger.kind](const rules::Action&) {
    if (!alert) throw Error("no review");
    alert(event_id, json::Json{{"rule_id", rule_id.empty() ? json::Json(nullptr) : json::Json(rule_id)},
                               {"rule", name ? json::Json(*name) : json::Json(nullptr)},
                               {"trigger", trigger}});
  };
  return run;
}

actions::Notification LockEvents::LockNotification(const rules::Occurrence& occ) {
  const bool names = !occ.person.empty() && opts_.names_shown && opts_.names_shown(occ.did);
  // The float the analysis sent comes back exactly from the widened value.
  const locks::PushText t = locks::LockPushText({.kind = occ.kind,
                                                 .lock = occ.lock,
                                                 .camera = occ.camera,
                                                 .person = names ? std::string_view(occ.person) : std::string_view(),
                                                 .meters = static_cast<float>(occ.meters)});
  actions::Notification n;
  n.category = t.category;
  n.event_id = occ.event_id;
  n.kind = t.kind;
  n.lock_id = occ.lock_id;
  n.loc_key = t.loc_key;
  n.loc_args = t.loc_args;
  n.level = t.level;
  n.title_loc_key = t.title_loc_key;
  n.title_loc_args = t.title_loc_args;
  return n;
}

std::vector<rules::Result> LockEvents::TestLockRule(const base::Deadline& ctx, const rules::Rule& rule) {
  rules::Occurrence occ;
  occ.kind = rule.trigger.kind;
  occ.event_id = kTestEventId;
  occ.time_ms = clock_.NowMs();
  occ.lock = "Test";
  if (!rule.cameras.empty()) {
    occ.did = rule.cameras.front();
    occ.camera = Call(opts_.camera_name, occ.did);
  }
  if (!rule.trigger.lock_ids.empty()) occ.lock_id = rule.trigger.lock_ids.front();
  actions::Run run = LockRun("rule", kTestEventId, std::nullopt, rule, occ);
  run.test = true;
  run.events.clear();
  return opts_.executor().RunAll(ctx, run, rule.actions);
}

}  // namespace tavrel::worker
