#include "worker/zones/zone_alerts.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "actions/executor.h"
#include "base/log.h"
#include "worker/events/event_picture.h"
#include "worker/hub/localviewer.h"

namespace tavrel::worker {
namespace {

bool Has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

void AddEvent(std::vector<std::string>& events, const std::string& id) {
  if (!id.empty() && !Has(events, id)) events.push_back(id);
}

std::string LocKey(const zones::Incident& inc) {
  if (inc.kind != zones::kIntrusion) return "zone.unwatched";
  if (inc.object == "animal") return "zone.animal";
  if (inc.object == "vehicle") return "zone.vehicle";
  return "zone.intrusion";
}

// The kinds an unwatched camera's alert runs: nothing pins or switches for
// a camera that sees nothing.
bool UnwatchedKind(std::string_view kind) { return kind == "notify" || kind == "http_post" || kind == "sound"; }

zones::AlertResult ResultOf(const std::string& kind, const std::string& name, const rules::Result& r) {
  return zones::AlertResult{
      .kind = kind, .name = name, .ok = r.ok, .status = r.status, .error = r.error, .duration_ms = r.duration_ms};
}

}  // namespace

ZoneAlerts::ZoneAlerts(ZoneAlertsOptions options, Record record)
    : opts_(std::move(options)), record_(std::move(record)) {
  if (opts_.viewers.store == nullptr) opts_.viewers.store = opts_.store;
  if (opts_.viewers.clock == nullptr) opts_.viewers.clock = opts_.clock;
}

ZoneAlerts::~ZoneAlerts() { Stop(); }

void ZoneAlerts::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stop_.request_stop();
  tasks_.Wait();
}

int ZoneAlerts::Running() const { return tasks_.Running(); }

actions::Executor* ZoneAlerts::ExecutorOrNull() const { return opts_.executor ? &opts_.executor() : nullptr; }

void ZoneAlerts::Start(std::function<void(const base::Deadline&)> fn) {
  std::lock_guard lock(mu_);
  if (stopped_) return;
  // Started under mu_, so Stop either sees the task counted or refuses it.
  tasks_.Start([this, fn = std::move(fn)](std::stop_token) {
    fn(base::Deadline::In(std::chrono::milliseconds(kSpacingMs), stop_.get_token(), *opts_.clock));
  });
}

std::vector<std::string> ZoneAlerts::AlertRecipients(const std::vector<std::string>& dids) {
  std::vector<std::string> out;
  if (opts_.owner == nullptr) return out;
  for (const auto& view : UsableGrants(opts_.viewers, *opts_.owner, opts_.worker_id, "", "zone")) {
    const std::string& account = view->Current().account_id;
    if (!view->Has("alerts") || Has(out, account)) continue;
    if (std::none_of(dids.begin(), dids.end(), [&](const std::string& did) { return view->Allows(did); })) continue;
    out.push_back(account);
    if (out.size() == kMaxRecipients) break;
  }
  return out;
}

std::vector<std::string> ZoneAlerts::RuleRecipients(const std::vector<std::string>& dids, const zones::WatchRule& rule,
                                                    int64_t steps) {
  std::vector<std::string> all = AlertRecipients(dids);
  if (!rule.recipients) return all;
  std::set<std::string> allowed(rule.recipients->begin(), rule.recipients->end());
  for (int64_t i = 0; i < steps && i < static_cast<int64_t>(rule.escalate.size()); ++i) {
    allowed.insert(rule.escalate[i].accounts.begin(), rule.escalate[i].accounts.end());
  }
  std::erase_if(all, [&](const std::string& a) { return !allowed.contains(a); });
  return all;
}

actions::Run ZoneAlerts::ZoneRun(const zones::ZoneDef& def, const zones::Incident& inc, const zones::WatchRule* rule,
                                 int64_t repeat, std::vector<std::string> accounts) {
  const bool intrusion = inc.kind == zones::kIntrusion;
  const std::string did = inc.cameras.empty() ? std::string() : inc.cameras.front();
  std::string camera = did.empty() || !opts_.camera_name ? std::string() : opts_.camera_name(did);
  if (camera.empty()) camera = did;

  actions::Run run;
  run.source = "zone";
  run.rule_id = inc.zone_id;
  if (rule != nullptr && rule->name) run.rule_name = *rule->name;
  run.trigger = "zone_" + inc.kind;
  run.run_id = inc.id;
  run.occ.kind = run.trigger;
  run.occ.event_id = inc.id;
  run.occ.did = did;
  run.occ.camera = camera;
  run.occ.time_ms = opts_.clock->NowMs();
  run.occ.zone = def.name;

  std::string condition, label;
  if (intrusion) {
    condition = inc.condition.empty() ? std::string(zones::kEnter) : inc.condition;
    label = !inc.tracks.empty() && !inc.tracks.front().label.empty() ? inc.tracks.front().label
            : !inc.object.empty()                                    ? inc.object
                                                                     : "person";
  }
  run.vars = {{"zone", def.name},       {"zone_id", inc.zone_id},
              {"object", def.name},     {"people", std::to_string(std::max<int64_t>(inc.people, 1))},
              {"rule_id", inc.rule_id}, {"condition", condition},
              {"label", label}};

  run.push.category = intrusion ? "zone_intrusion" : "zone_unwatched";
  run.push.kind = "zone";
  run.push.event_id = inc.id;
  run.push.loc_key = LocKey(inc);
  run.push.loc_args = {def.name, camera};
  run.thread = "zone:" + inc.zone_id;
  run.safety = true;
  run.accounts = [accounts = std::move(accounts)](const rules::Action&) { return accounts; };
  run.repeat = repeat;
  for (const auto& t : inc.tracks) {
    AddEvent(run.events, t.event_id);
    AddEvent(run.events, t.row_id);
  }
  run.publish = [](const rules::Action&) {};
  if (!inc.tracks.empty()) {
    run.picture = [store = opts_.store, dir = opts_.data_dir, id = inc.tracks.front().event_id](const base::Deadline&) {
      return EventPicture(*store, dir, id);
    };
  }
  return run;
}

void ZoneAlerts::Alert(const std::string& zone_id, const zones::ZoneDef& def, const zones::WatchRule& rule,
                       zones::Incident& inc, int64_t repeat,
                       const std::function<void(const rules::Action&)>& own_state) {
  const int64_t now = opts_.clock->NowMs();
  if (repeat == 0) inc.first_alert_ms = now;
  inc.last_alert_ms = now;
  const bool unwatched = inc.kind != zones::kIntrusion;

  // The actions as the executor knows them, each with its kind as written.
  const zones::WatchRule copy = rule;
  std::vector<rules::Action> actions;
  std::vector<std::string> written;
  for (const auto& a : copy.actions) {
    if (unwatched && !UnwatchedKind(a.kind)) continue;
    rules::Action run_as = a;
    if (a.kind == "pin") run_as.kind = "keep";
    if (a.kind == "zone_state") run_as.kind = "state";
    if (repeat >= 1 && (run_as.kind == "keep" || (run_as.kind == "state" && !run_as.state.empty()))) continue;
    actions.push_back(std::move(run_as));
    written.push_back(a.kind);
  }
  std::vector<std::string> accounts = RuleRecipients(inc.cameras, copy, inc.escalated);
  actions::Run run = ZoneRun(def, inc, unwatched ? nullptr : &copy, repeat, accounts);
  actions::Executor* x = ExecutorOrNull();

  // The zone's own state actions switch it now, under the lock the caller
  // holds, through own_state: the executor's state hook would take that
  // lock again.
  std::vector<zones::AlertResult> results(actions.size());
  std::vector<rules::Action> rest;
  std::vector<size_t> rest_at;
  run.set_state = own_state;
  for (size_t i = 0; i < actions.size(); ++i) {
    const rules::Action& a = actions[i];
    const bool own = a.kind == "state" && !a.state.empty() && (a.zone_id.empty() || a.zone_id == zone_id);
    if (!own) {
      rest.push_back(a);
      rest_at.push_back(i);
      continue;
    }
    if (x == nullptr) {
      try {
        own_state(a);
      } catch (const std::exception&) {
      }
      continue;
    }
    const rules::Result r = x->Do(base::Deadline(), run, a);
    results[i] = zones::AlertResult{.kind = written[i], .ok = r.ok, .error = r.error};
  }
  run.set_state = nullptr;
  if (x == nullptr) return;

  Start([this, x, run = std::move(run), rest = std::move(rest), rest_at = std::move(rest_at),
         written = std::move(written), results = std::move(results), accounts = std::move(accounts), repeat, zone_id,
         id = inc.id](const base::Deadline& ctx) mutable {
    const int64_t at = opts_.clock->NowMs();
    const std::vector<rules::Result> got = x->RunAll(ctx, run, rest);
    for (size_t j = 0; j < rest.size() && j < got.size(); ++j) {
      const size_t i = rest_at[j];
      results[i] = ResultOf(written[i], rest[j].name, got[j]);
      if (!got[j].ok) {
        log::Warn("zone action failed", {{"zone_id", zone_id},
                                         {"incident_id", id},
                                         {"action", written[i]},
                                         {"error", got[j].error},
                                         {"status", got[j].status}});
      }
    }
    record_(id, zones::Alert{.at_ms = at,
                             .repeat = repeat,
                             .escalation = std::nullopt,
                             .accounts = std::move(accounts),
                             .results = std::move(results)});
  });
}

bool ZoneAlerts::Escalate(const zones::ZoneDef& def, const std::vector<zones::WatchRule>& rules, zones::Incident& inc,
                          int64_t now_ms, const std::function<void(const zones::Incident&)>& put) {
  const auto it =
      std::find_if(rules.begin(), rules.end(), [&](const zones::WatchRule& r) { return r.id == inc.rule_id; });
  if (inc.kind != zones::kIntrusion || inc.ack || it == rules.end() ||
      inc.escalated >= static_cast<int64_t>(it->escalate.size()) || inc.first_alert_ms == 0 || !def.enabled ||
      !it->enabled) {
    return true;
  }
  const zones::WatchRule& rule = *it;
  const zones::Escalation& next = rule.escalate[inc.escalated];
  // Steps count from the first alert, and each comes at least kSpacingMs
  // after the alert before it.
  if (now_ms < inc.first_alert_ms + next.after_minutes * 60'000 || now_ms - inc.last_alert_ms < kSpacingMs) {
    return false;
  }
  const int64_t step = inc.escalated;
  ++inc.escalated;
  inc.last_alert_ms = now_ms;
  put(inc);
  log::Warn("incident escalated",
            {{"zone_id", inc.zone_id}, {"rule_id", inc.rule_id}, {"incident_id", inc.id}, {"step", step}});

  rules::Action notify{.kind = "notify", .snapshot = true, .level = "time_sensitive"};
  for (const auto& a : rule.actions) {
    if (a.kind == "notify" && !a.level.empty()) {
      notify.level = a.level;
      break;
    }
  }
  const bool finished = inc.escalated >= static_cast<int64_t>(rule.escalate.size());
  actions::Executor* x = ExecutorOrNull();
  if (x == nullptr) return finished;
  Start([this, x, def, rule, copy = inc.Clone(), step_accounts = next.accounts, notify, step,
         repeat = static_cast<int64_t>(inc.alerts.size())](const base::Deadline& ctx) {
    std::vector<std::string> accounts = AlertRecipients(copy.cameras);
    std::erase_if(accounts, [&](const std::string& a) { return !Has(step_accounts, a); });
    const actions::Run run = ZoneRun(def, copy, &rule, repeat, accounts);
    const std::vector<rules::Result> got = x->RunAll(ctx, run, {notify});
    const rules::Result r = got.empty() ? rules::Result{} : got.front();
    record_(copy.id, zones::Alert{.at_ms = opts_.clock->NowMs(),
                                  .repeat = repeat,
                                  .escalation = step,
                                  .accounts = std::move(accounts),
                                  .results = {ResultOf("notify", "", r)}});
  });
  return finished;
}

void ZoneAlerts::Keep(const zones::ZoneDef& def, const zones::WatchRule& rule, const zones::Incident& inc,
                      const zones::IncTrack& entry) {
  const bool pins = std::any_of(rule.actions.begin(), rule.actions.end(),
                                [](const rules::Action& a) { return a.kind == "pin" || a.kind == "keep"; });
  actions::Executor* x = ExecutorOrNull();
  if (!pins || x == nullptr) return;
  actions::Run run = ZoneRun(def, inc, &rule, 0, {});
  run.events.clear();
  AddEvent(run.events, entry.event_id);
  AddEvent(run.events, entry.row_id);
  // The result is the executor's alone: a pin that fails is not reported.
  Start([x, run = std::move(run)](const base::Deadline& ctx) { x->Do(ctx, run, rules::Action{.kind = "keep"}); });
}

}  // namespace tavrel::worker
