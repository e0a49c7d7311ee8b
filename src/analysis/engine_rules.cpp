// The engine's rule half: the loaded rules and their cooldowns, the
// occurrence of an event, which rules fire for it (fire), the early-alert
// timers, zone, line and loitering checks, and the action runs that carry
// out what fired.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include "analysis/engine.h"
#include "analysis/notification.h"
#include "analysis/pictures.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "rules/match.h"
#include "rules/schedule.h"
#include "store/events.h"
#include "vision/pipeline/trace_switch.h"

namespace tavrel::analysis {
namespace {

using Millis = std::chrono::milliseconds;
constexpr Millis kReadyWait{10'000};
constexpr Millis kPictureWait{1'000};

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A "person_any" rule with no audience that would rather name the person:
// it fires from its timer, not at the opening.
bool WaitingAny(const rules::Rule& r) {
  return r.trigger.kind == "person_any" && !rules::HasAudience(r.trigger) &&
         (r.speed == "balanced" || r.speed == "accurate");
}

// The rule with only its notify actions, none repeating.
rules::Rule NotifyOnly(const rules::Rule& r) {
  rules::Rule out = r;
  out.actions.clear();
  for (const rules::Action& a : r.actions) {
    if (a.kind != "notify") continue;
    rules::Action n = a;
    n.repeat_seconds = 0;
    n.until_ack = false;
    n.repeat_for_seconds = 0;
    out.actions.push_back(std::move(n));
  }
  return out;
}

bool HasNotify(const rules::Rule& r) {
  return std::any_of(r.actions.begin(), r.actions.end(), [](const auto& a) { return a.kind == "notify"; });
}

bool Finite(const PathPoint& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

}  // namespace

void Engine::ReloadRules() {
  std::vector<store::StoredRule> stored = store::Rules(*cfg_.store);
  auto list = std::make_shared<std::vector<rules::Rule>>();
  std::vector<std::pair<std::string, int64_t>> fired;
  for (const store::StoredRule& s : stored) {
    try {
      rules::Rule r = rules::Unmarshal(s.definition, s.id, cfg_.rule_secrets);
      r.id = s.id;
      if (s.last_fired_ms > 0) fired.emplace_back(s.id, s.last_fired_ms);
      list->push_back(std::move(r));
    } catch (const std::exception& e) {
      // The definition holds header values in the clear: never its text.
      log::Error("stored rule unreadable", {{"rule_id", s.id}, {"kind", KindOf(e)}});
    }
  }
  std::set<std::string> ids;
  for (const rules::Rule& r : *list) ids.insert(r.id);
  std::lock_guard lock(mu_);
  rules_ = std::move(list);
  // Deleted rules take their cooldowns and groups with them, so the maps
  // never outgrow the rule list.
  std::erase_if(last_fired_, [&](const auto& e) { return ids.count(e.first) == 0; });
  std::erase_if(grouped_, [&](const auto& e) { return ids.count(e.first) == 0; });
  for (const auto& [id, at] : fired) {
    int64_t& mine = last_fired_[id];
    mine = std::max(mine, at);
  }
}

rules::Occurrence Engine::OccurrenceOf(std::string_view kind, const store::Event& ev, int64_t now_ms) const {
  rules::Occurrence o;
  o.kind = std::string(kind);
  o.event_id = ev.id;
  o.did = ev.did;
  if (cfg_.camera_name) o.camera = cfg_.camera_name(ev.did);
  if (o.camera.empty()) o.camera = ev.did;
  o.person_id = ev.person_id;
  if (!ev.person_id.empty() && cfg_.person_name) o.person = cfg_.person_name(ev.person_id);
  o.groups = ev.group_ids;
  o.label = ev.label;
  o.confidence = ev.confidence;
  if (kind == "person_known" && cfg_.quiet_groups && !ev.group_ids.empty()) {
    const std::set<std::string> quiet = cfg_.quiet_groups();
    o.alert_as_stranger =
        std::all_of(ev.group_ids.begin(), ev.group_ids.end(), [&](const auto& g) { return quiet.count(g) > 0; });
  }
  o.time_ms = now_ms;
  o.class_ = ev.kind == "animal" ? "animal" : ev.kind == "vehicle" ? "vehicle" : "person";
  return o;
}

void Engine::Occur(const OpenEventPtr& rec, std::string_view kind, int64_t now_ms, vision::pipeline::Trace* trace) {
  Fire(rec, now_ms, trace, nullptr, OccurrenceOf(kind, rec->ev, now_ms));
}

void Engine::FireAtStart(const OpenEventPtr& rec, int64_t now_ms, vision::pipeline::Trace* trace) {
  Fire(
      rec, now_ms, trace, [](const rules::Rule& r) { return !WaitingAny(r); },
      OccurrenceOf("person_any", rec->ev, now_ms));
}

Millis Engine::WaitOf(const rules::Rule& r) const {
  if (r.trigger.kind == "person_unknown") return rules::AlertDelay(r, cfg_.early_alert);
  if (WaitingAny(r)) return rules::AlertDelay(r, Millis(0));
  return Millis(0);
}

std::vector<Millis> Engine::PersonWaits() {
  std::vector<Millis> out;
  std::lock_guard lock(mu_);
  for (const rules::Rule& r : *rules_) {
    const Millis w = WaitOf(r);
    if (w > Millis(0) && std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
  }
  return out;
}

std::vector<std::string> Engine::ZonesAt(const CameraZones& zones, double x, double y) const {
  std::vector<std::string> out;
  for (const auto& [id, region] : zones) {
    if (vision::geom::Contains(region.get(), x, y)) out.push_back(id);
  }
  return out;
}

void Engine::Fire(const OpenEventPtr& rec, int64_t now_ms, vision::pipeline::Trace* trace, const RuleFilter& filter,
                  rules::Occurrence occ) {
  // 1-2: everything that may read the database comes before the lock.
  if (occ.zones.empty() && rec->has_foot && cfg_.zones) {
    occ.zones = ZonesAt(cfg_.zones(rec->ev.did), rec->foot_x, rec->foot_y);
  }
  PushGroup group;
  bool hidden = false;
  if (occ.kind == "person_known" && !occ.person_id.empty() && cfg_.push_group) {
    group = cfg_.push_group(rec->ev);
    if (!group.id.empty() && !Contains(group.people, occ.person_id)) group.people.push_back(occ.person_id);
    hidden = cfg_.hide_names && cfg_.hide_names();
  }
  std::vector<Firing> selected;
  {
    std::lock_guard lock(mu_);
    for (const rules::Rule& r : *rules_) {
      if (rec->early.count(r.id) > 0 && rec->fired.count(r.id) == 0 && (!filter || filter(r))) {
        if (occ.kind == "person_unresolved") continue;
        if (rules::Matches(r, occ)) {
          rec->fired.insert(r.id);
          selected.push_back({r, true, true});
        } else if (occ.kind == "person_known") {
          // The stranger announced early is known: say who, quietly.
          rec->fired.insert(r.id);
          rules::Rule copy = NotifyOnly(r);
          copy.trigger.kind = "person_known";
          selected.push_back({std::move(copy), true, true});
        }
        continue;
      }
      if (rec->fired.count(r.id) > 0 || (filter && !filter(r)) || !rules::Matches(r, occ)) continue;
      auto last = last_fired_.find(r.id);
      const bool due = rules::Due(r, now_ms, location_, last == last_fired_.end() ? 0 : last->second);
      const rules::Rule* run = &r;
      rules::Rule copy;
      if (!due) {
        // In its cooldown a rule may still name the next person of the
        // displayed event it last pushed about.
        auto g = grouped_.find(r.id);
        if (g == grouped_.end() || group.id.empty() || g->second.id != group.id || hidden ||
            Contains(g->second.people, occ.person_id) || !rules::Contains(r.schedule, now_ms, location_)) {
          continue;
        }
        copy = NotifyOnly(r);
        if (copy.actions.empty()) continue;
        run = &copy;
      }
      rec->fired.insert(r.id);
      if (due) last_fired_[r.id] = now_ms;
      if (!group.id.empty()) grouped_[r.id] = {group.id, group.people};
      selected.push_back({*run, !due, false});
    }
  }
  if (trace != nullptr) vision::pipeline::AddMark(trace, "rules", base::SystemClock().NowNs());
  const std::shared_ptr<base::Signal>& stored = rec->stored ? rec->stored : AlreadyStored();
  const bool person =
      rec->ev.kind == "person_any" || rec->ev.kind == "person_known" || rec->ev.kind == "person_unknown";
  for (Firing& f : selected) {
    log::Info("rule fired", {{"rule_id", f.rule.id},
                             {"trigger", f.rule.trigger.kind},
                             {"event_id", rec->ev.id},
                             {"did", rec->ev.did},
                             {"actions", static_cast<int64_t>(f.rule.actions.size())},
                             {"update", f.update}});
    actions::Run run = NewRun(stored, group, f.rule, rec->ev, occ);
    run.update = f.update;
    if (f.silent) {
      run.push.collapse_id = rec->ev.id;
      run.push.silent = true;
    }
    if (person && rec->settled) run.settled = rec->settled;
    std::shared_ptr<vision::pipeline::Trace> copy;
    if (trace != nullptr && HasNotify(f.rule)) {
      copy = std::make_shared<vision::pipeline::Trace>(*trace);
      copy->kind = "alert";
      vision::pipeline::SetInfo(trace, "alerted", 1);
    }
    StartRule(std::move(run), std::move(copy), f.rule);
  }
  for (const Firing& f : selected) {
    if (f.update) continue;
    try {
      store::SetRuleFired(*cfg_.store, f.rule.id, now_ms);
    } catch (const std::exception& e) {
      log::Error("rule cooldown not stored", {{"rule_id", f.rule.id}, {"kind", KindOf(e)}});
    }
  }
}

void Engine::StartEarlyAlert(const OpenEventPtr& rec, Millis wait) {
  // obs_mu_ is held: the body cannot run before its id is noted.
  auto id = std::make_shared<uint64_t>(0);
  *id = timers_.At(clock_.NowMs() + wait.count(), [this, rec, wait, id] {
    std::lock_guard obs(obs_mu_);
    if (closed_) return;
    timers_pending_.erase(*id);
    if (rec->gone) return;  // deleted while open: nothing alerts for it
    try {
      EarlyAlert(rec, wait);
    } catch (const std::exception& e) {
      log::Warn("early alert failed", {{"event_id", rec->ev.id}, log::Err(e)});
    }
  });
  timers_pending_.insert(*id);
}

void Engine::EarlyAlert(const OpenEventPtr& rec, Millis wait) {
  bool undecided;
  {
    std::lock_guard lock(mu_);
    undecided = rec->ev.kind == "person_any";
  }
  const int64_t now_ms = clock_.NowMs();
  Fire(
      rec, now_ms, nullptr, [&](const rules::Rule& r) { return WaitingAny(r) && WaitOf(r) == wait; },
      OccurrenceOf("person_any", rec->ev, now_ms));
  if (!undecided) return;
  rules::Occurrence occ = OccurrenceOf("person_unknown", rec->ev, now_ms);
  occ.early = true;
  if (rec->has_foot && cfg_.zones) occ.zones = ZonesAt(cfg_.zones(rec->ev.did), rec->foot_x, rec->foot_y);
  std::vector<rules::Rule> kept;
  {
    std::lock_guard lock(mu_);
    for (const rules::Rule& r : *rules_) {
      if (r.trigger.kind != "person_unknown" || WaitOf(r) != wait) continue;
      if (rec->fired.count(r.id) > 0 || rec->early.count(r.id) > 0 || !rules::Matches(r, occ)) continue;
      auto last = last_fired_.find(r.id);
      if (!rules::Due(r, now_ms, location_, last == last_fired_.end() ? 0 : last->second)) continue;
      rules::Rule copy = NotifyOnly(r);
      if (copy.actions.empty()) continue;  // fires whole once the identity is decided
      rec->early.insert(r.id);
      last_fired_[r.id] = now_ms;
      kept.push_back(std::move(copy));
    }
  }
  const std::shared_ptr<base::Signal>& stored = rec->stored ? rec->stored : AlreadyStored();
  for (rules::Rule& r : kept) {
    log::Info(
        "rule fired early",
        {{"rule_id", r.id}, {"event_id", rec->ev.id}, {"did", rec->ev.did}, {"after_ms", now_ms - rec->ev.start_ms}});
    actions::Run run = NewRun(stored, {}, r, rec->ev, occ);
    StartRule(std::move(run), nullptr, std::move(r));
  }
}

void Engine::Positions(const OpenEventPtr& rec, const std::vector<PathPoint>& all, int64_t now_ms) {
  std::vector<PathPoint> path;
  path.reserve(all.size());
  // A point the tracker could not place says nothing about sides or zones.
  std::copy_if(all.begin(), all.end(), std::back_inserter(path), Finite);
  if (path.empty()) return;
  OpenEvent& ev = *rec;
  ev.foot_x = path.back().x;
  ev.foot_y = path.back().y;
  ev.has_foot = true;
  const std::string& kind = ev.ev.kind;
  RuleList list;
  std::vector<const rules::Rule*> loiter, lines;
  bool zoned = false;
  {
    std::lock_guard lock(mu_);
    list = rules_;
    for (const rules::Rule& r : *list) {
      if (!r.enabled || ev.fired.count(r.id) > 0 || (!r.cameras.empty() && !Contains(r.cameras, ev.ev.did))) continue;
      const std::string& t = r.trigger.kind;
      if (t == "loitering") {
        loiter.push_back(&r);
      } else if (t == "line_crossed") {
        if (r.trigger.line.size() >= 2) lines.push_back(&r);  // a stored line without its two points is no line
      } else if (!r.zones.empty() && (t == "animal" || t == "vehicle" || t == "person_any" || t == "person_known" ||
                                      t == "person_unknown")) {
        zoned = true;
      }
    }
  }
  if (kind == "animal") {
    loiter.clear();
    lines.clear();
  }
  if (zoned) {
    const bool own = kind == "animal" || kind == "vehicle" || kind == "person_known" || kind == "person_unknown";
    Fire(
        rec, now_ms, nullptr,
        [](const rules::Rule& r) {
          return !r.zones.empty() && r.trigger.kind != "line_crossed" && r.trigger.kind != "loitering";
        },
        OccurrenceOf(own ? std::string_view(kind) : "person_any", ev.ev, now_ms));
  }
  if (lines.empty() && (loiter.empty() || kind == "vehicle")) return;
  const CameraZones zones = cfg_.zones ? cfg_.zones(ev.ev.did) : CameraZones{};
  const auto only = [](const rules::Rule* one) { return [one](const rules::Rule& r) { return r.id == one->id; }; };
  for (const rules::Rule* r : lines) {
    LineCrossing& state = ev.lines[r->id];
    const LinePoint a = r->trigger.line[0], b = r->trigger.line[1];
    for (const PathPoint& p : path) {
      const auto step = state.Step(p, a, b);
      if (!step.changed || !step.crossed) continue;
      const std::string& dir = r->trigger.direction;
      if ((dir == "right" && state.Side() != 1) || (dir == "left" && state.Side() != -1)) continue;
      rules::Occurrence occ = OccurrenceOf("line_crossed", ev.ev, state.At());
      occ.rule_id = r->id;
      occ.zones = ZonesAt(zones, state.FirstX(), state.FirstY());
      Fire(rec, state.At(), nullptr, only(r), std::move(occ));
      break;
    }
  }
  if (kind == "vehicle") return;  // loitering is about people
  for (const rules::Rule* r : loiter) {
    for (const PathPoint& p : path) {
      bool inside = r->zones.empty();
      for (size_t i = 0; !inside && i < r->zones.size(); ++i) {
        auto z = zones.find(r->zones[i]);
        inside = z != zones.end() && vision::geom::Contains(z->second.get(), p.x, p.y);
      }
      if (!inside) {
        ev.loiter.erase(r->id);
        continue;
      }
      auto [entry, fresh] = ev.loiter.try_emplace(r->id, p.ts_ms);
      if (fresh) continue;
      // Saturating: a stay can only be as long as the times allow.
      const double stayed = double(p.ts_ms) - double(entry->second);
      if (stayed < double(r->trigger.seconds) * 1000) continue;
      rules::Occurrence occ = OccurrenceOf("loitering", ev.ev, p.ts_ms);
      occ.rule_id = r->id;
      occ.zones = ZonesAt(zones, p.x, p.y);
      Fire(rec, p.ts_ms, nullptr, only(r), std::move(occ));
      break;
    }
  }
}

actions::Run Engine::NewRun(const std::shared_ptr<base::Signal>& stored, const PushGroup& group,
                            const rules::Rule& rule, const store::Event& row, const rules::Occurrence& occ) {
  actions::Run run;
  run.source = "rule";
  run.rule_id = rule.id;
  run.rule_name = rule.name;
  run.trigger = rule.trigger.kind;
  run.run_id = row.id;
  run.occ = occ;
  run.push = NotificationOf(group.id, group.people, rule, occ, {cfg_.hide_names, cfg_.person_name});
  run.events = {row.id};
  if (stored) {
    run.ready = [stored, stop = runs_stop_.get_token()] { stored->WaitFor(kReadyWait, stop); };
  }
  run.picture = [this, stored, snapshot = row.snapshot](const base::Deadline& ctx) {
    if (stored) stored->WaitFor(ctx.Left(kPictureWait), ctx.stop());
    std::optional<std::filesystem::path> path = SnapshotPath(cfg_.data_dir, snapshot);
    std::optional<std::string> data = path ? base::ReadFile(*path) : std::nullopt;
    if (!data) throw std::system_error(ENOENT, std::generic_category(), "no snapshot");
    return base::Bytes(data->begin(), data->end());
  };
  run.publish = [this, row, rule_id = rule.id, name = rule.name, trigger = rule.trigger.kind](const rules::Action&) {
    if (cfg_.publisher == nullptr) throw Error("no_viewers");
    json::Json obj = EventJSON(row, nullptr, cfg_.camera_name, cfg_.person_name);
    obj["alert"] = {
        {"rule_id", rule_id}, {"rule", name ? json::Json(*name) : json::Json(nullptr)}, {"trigger", trigger}};
    cfg_.publisher->PublishEvent(obj);
  };
  return run;
}

void Engine::StartRule(actions::Run run, std::shared_ptr<vision::pipeline::Trace> trace, rules::Rule rule) {
  StartRun([this, run = std::move(run), trace = std::move(trace),
            rule = std::move(rule)](std::stop_token stop) mutable { RunRule(run, trace.get(), rule, stop); });
}

void Engine::RunRule(actions::Run& run, vision::pipeline::Trace* trace, const rules::Rule& rule, std::stop_token stop) {
  if (trace != nullptr) vision::pipeline::AddMark(trace, "action_go", base::SystemClock().NowNs());
  struct Stages {
    std::mutex mu;
    int64_t start_ms = 0;
  };
  auto stages = std::make_shared<Stages>();
  const int64_t occurred_ms = run.occ.time_ms;
  run.on_notify = [this, stages, trace, occurred_ms](std::string_view stage, int64_t at_ms) {
    std::lock_guard lock(stages->mu);
    if (trace != nullptr && at_ms != 0) vision::pipeline::AddMark(trace, stage, at_ms * 1'000'000);
    if (stage == "notify_start") {
      latency_.alert.Record(Millis(std::max<int64_t>(0, at_ms - occurred_ms)), 1);
      stages->start_ms = at_ms;
    } else if (stage == "notify_end") {
      latency_.notify_call.Record(Millis(std::max<int64_t>(0, at_ms - stages->start_ms)), 1);
    }
  };
  const std::vector<rules::Result> results = x_->RunAll(base::Deadline(stop), run, rule.actions);
  if (trace != nullptr) {
    bool ok = false;
    for (size_t i = 0; i < results.size() && i < rule.actions.size(); ++i) {
      ok = ok || (rule.actions[i].kind == "notify" && results[i].ok);
    }
    vision::pipeline::SetInfo(trace, "ok", ok ? 1 : 0);
    // Alerts are written whatever their time: they are what tracing is for.
    if (tracing_ != nullptr) tracing_->file.write(*trace);
  }
}

void Engine::Record(const actions::Run& run, const rules::Action& action, const rules::Result& result) {
  store::ActionRun row{.event_id = run.run_id,
                       .rule_id = run.rule_id,
                       .kind = action.kind,
                       .name = action.name,
                       .ok = result.ok,
                       .status = result.status,
                       .error = result.error,
                       .duration_ms = result.duration_ms,
                       .at_ms = clock_.NowMs()};
  try {
    store::AddActionRun(*cfg_.store, row);
  } catch (const std::exception& e) {
    // A row deleted meanwhile (a sub-second event the reviewer dropped)
    // has nothing to record against.
    if (!IsSentinel(e, store::kErrNotFound)) {
      log::Warn("action result not stored", {{"rule_id", run.rule_id}, {"kind", KindOf(e)}});
    }
  }
  if (!result.ok) {
    log::Warn("action failed",
              {{"rule_id", run.rule_id}, {"action", action.kind}, {"error", result.error}, {"status", result.status}});
  }
}

std::vector<rules::Result> Engine::TestRule(const base::Deadline& ctx, const rules::Rule& rule) {
  store::Event row;
  row.id = "evt_test";
  row.confidence = 0.9f;
  row.kind = rule.trigger.kind.empty() ? "person_any" : rule.trigger.kind;
  row.did = rule.cameras.empty() ? "test" : rule.cameras.front();
  row.start_ms = row.end_ms = clock_.NowMs();
  if (row.kind == "vehicle") row.label = "car";
  if (row.kind == "animal") row.label = rule.trigger.labels.empty() ? "dog" : rule.trigger.labels.front();
  if (row.kind == "person_known" && !rule.trigger.person_ids.empty()) row.person_id = rule.trigger.person_ids.front();
  actions::Run run = NewRun(nullptr, {}, rule, row, OccurrenceOf(row.kind, row, row.start_ms));
  run.test = true;
  run.picture = nullptr;
  run.events.clear();
  return x_->RunAll(ctx, run, rule.actions);
}

void Engine::RememberFiringsLocked(const OpenEventPtr& rec, int64_t now_ms) {
  ForgetEndedFiringsLocked(now_ms);
  auto [it, fresh] = ended_firings_.try_emplace(rec->ev.id);
  if (!fresh) ended_firings_by_time_.erase({it->second.at_ms, rec->ev.id});
  it->second = {now_ms, rec};
  ended_firings_by_time_.emplace(now_ms, rec->ev.id);
}

void Engine::ForgetEndedFiringsLocked(int64_t now_ms) {
  while (!ended_firings_by_time_.empty() && now_ms - ended_firings_by_time_.begin()->first > kLinkableMs) {
    ended_firings_.erase(ended_firings_by_time_.begin()->second);
    ended_firings_by_time_.erase(ended_firings_by_time_.begin());
  }
}

std::vector<std::string> Engine::Fired(const std::string& event_id) {
  std::lock_guard lock(mu_);
  ForgetEndedFiringsLocked(clock_.NowMs());
  const OpenEvent* rec = nullptr;
  for (const auto& [key, open] : tracks_) {
    if (open->ev.id == event_id) rec = open.get();
  }
  if (rec == nullptr) {
    auto it = ended_firings_.find(event_id);
    if (it != ended_firings_.end()) rec = it->second.rec.get();
  }
  if (rec == nullptr) return {};
  return {rec->fired.begin(), rec->fired.end()};
}

}  // namespace tavrel::analysis
