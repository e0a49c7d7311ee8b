#include "worker/checkin/checkin_rules.h"

#include <algorithm>
#include <set>

#include "actions/executor.h"
#include "base/json.h"
#include "base/log.h"
#include "checkin/days.h"
#include "checkin/labels.h"
#include "rules/match.h"
#include "rules/schedule.h"
#include "rules/secrets.h"
#include "store/checkins.h"
#include "store/events.h"
#include "vision/gallery/store.h"
#include "worker/checkin/checkin_state.h"
#include "worker/events/event_picture.h"
#include "worker/people/family.h"
#include "worker/recorder/recording_tee.h"

namespace tavrel::worker {

namespace {

// A rule may fire for check-ins stamped up to this long after now.
constexpr int64_t kAheadMs = 60'000;

json::Json TextOrNull(const std::string& s) { return s.empty() ? json::Json(nullptr) : json::Json(s); }

// The point's cameras as a check-in there sees them.
std::vector<std::string> PointCameras(const checkin::Point& p) {
  if (p.TwoCamera()) return {p.outside_did, p.inside_did};
  if (!p.cameras.empty()) return p.cameras;
  return {p.did};
}

void SetPoint(rules::Occurrence& occ, const checkin::Point& p) {
  occ.point_id = p.id;
  occ.point = p.name;
  occ.cameras = PointCameras(p);
}

int64_t DayStart(const std::string& day, const base::Zone& zone) { return checkin::Clock(day, 0, zone).value_or(0); }

}  // namespace

bool IsCheckinTrigger(std::string_view kind) {
  return kind == "checkin" || kind == "checkin.first_of_day" || kind == "checkin.last_out" ||
         kind == "checkin.missing" || kind == "checkin.gesture_unrecognized";
}

std::shared_ptr<gallery::Store> CheckinRules::Gallery() { return o_.gallery ? o_.gallery() : nullptr; }

std::string CheckinRules::CameraName(const std::string& did) {
  std::string name = o_.camera_name ? o_.camera_name(did) : std::string();
  return name.empty() ? did : name;
}

std::string CheckinRules::PersonName(const std::string& id) { return o_.person_name ? o_.person_name(id) : ""; }

std::vector<CheckinRule> CheckinRules::Rules() {
  std::vector<store::StoredRule> rows;
  try {
    rows = store::Rules(*o_.store);
  } catch (const std::exception& e) {
    log::Warn("check-in rules not read", {{"kind", KindOf(e)}});
    return {};
  }
  const rules::Secrets* secrets = o_.secrets ? &o_.secrets() : nullptr;
  std::vector<CheckinRule> out;
  for (const auto& row : rows) {
    CheckinRule r;
    try {
      r.rule = rules::Unmarshal(row.definition, row.id, secrets);
    } catch (const std::exception&) {
      continue;  // a definition that does not decode is no rule
    }
    if (!r.rule.enabled || !IsCheckinTrigger(r.rule.trigger.kind)) continue;
    r.rule.id = row.id;
    r.last_fired_ms = std::max<int64_t>(row.last_fired_ms, 0);
    r.created_ms = row.created_ms;
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<std::string> CheckinRules::GroupIDsOf(const std::string& person_id) {
  if (person_id.empty()) return {};
  return worker::GroupIDsOf(Gallery().get(), person_id);
}

std::vector<std::string> CheckinRules::ScopePeople(const rules::Trigger& t) {
  if (!rules::HasAudience(t)) return {};
  const auto g = Gallery();
  if (!g) return {};
  std::vector<std::string> out;
  std::set<std::string> seen;
  const auto take = [&](const std::string& id) {
    if (seen.contains(id) || !rules::Admits(t, id, GroupIDsOf(id))) return;
    seen.insert(id);
    out.push_back(id);
  };
  if (t.person_ids.empty() && t.group_ids.empty()) {
    // Only excluded groups: everyone else in the gallery.
    std::vector<gallery::Person> people;
    try {
      people = g->ListPeople();
    } catch (const std::exception&) {
      return {};
    }
    for (const auto& p : people) take(p.id);
    return out;
  }
  for (const auto& id : t.person_ids) {
    try {
      g->GetPerson(id);
    } catch (const std::exception&) {
      continue;  // gone from the gallery
    }
    take(id);
  }
  for (const auto& group : t.group_ids) {
    std::vector<gallery::Person> members;
    try {
      members = g->Members(group);
    } catch (const std::exception&) {
      continue;
    }
    for (const auto& p : members) take(p.id);
  }
  return out;
}

std::string CheckinRules::MatchedGroup(const std::vector<std::string>& groups, const rules::Trigger& trigger) {
  if (groups.empty()) return "";
  std::string id = groups.front();
  for (const auto& g : groups) {
    if (std::find(trigger.group_ids.begin(), trigger.group_ids.end(), g) != trigger.group_ids.end()) {
      id = g;
      break;
    }
  }
  const auto g = Gallery();
  if (!g) return "";
  try {
    return g->GetGroup(id).name;
  } catch (const std::exception&) {
    return "";
  }
}

rules::Occurrence CheckinRules::Occurrence(const FinalCheckin& f) {
  const store::Checkin& c = f.c;
  rules::Occurrence occ;
  occ.kind = "checkin";
  occ.event_id = c.id;
  occ.did = c.did.empty() ? f.p.did : c.did;
  occ.camera = CameraName(occ.did);
  occ.person_id = c.person_id;
  occ.person = o_.state ? o_.state->Unseal(checkin::kLabelCheckinName, c.id, c.person_name) : "";
  occ.groups = GroupIDsOf(c.person_id);
  occ.confidence = static_cast<float>(c.confidence.value_or(0));
  occ.time_ms = c.at_ms;
  SetPoint(occ, f.p);
  occ.checkin_kind = c.kind;
  occ.method = std::string(ResolvedMethod(c.method, c.source));
  return occ;
}

bool CheckinRules::DayCondition(const rules::Rule& rule, const store::Checkin& c, int64_t day_start_ms,
                                int64_t now_ms) {
  const rules::Trigger& t = rule.trigger;
  if (t.kind != "checkin.last_out" && t.kind != "checkin.first_of_day") return true;
  const auto people = ScopePeople(t);
  store::CheckinFilter f{.from_ms = day_start_ms, .with_provisional = false};
  // No who-filter means no person condition; a filter that admits nobody
  // selects nothing.
  if (rules::HasAudience(t)) f.person_ids = people;
  if (!t.point_ids.empty()) f.point_ids = t.point_ids;
  try {
    if (t.kind == "checkin.last_out") {
      f.to_ms = now_ms + kAheadMs;
      const auto latest = store::LatestKinds(*o_.store, f);
      return std::all_of(latest.begin(), latest.end(), [](const auto& kv) { return kv.second == "out"; });
    }
    f.to_ms = c.at_ms;
    f.except_id = c.id;
    return store::CountCheckins(*o_.store, f) == 0;
  } catch (const std::exception& e) {
    log::Warn("check-in rule condition not read", {{"rule_id", rule.id}, {"kind", KindOf(e)}});
    return false;
  }
}

void CheckinRules::FireCheckinRules(const std::string& replaced, const FinalCheckin& f) {
  rules::Occurrence occ = Occurrence(f);
  const int64_t now = o_.clock->NowMs();
  const int64_t day_start = DayStart(checkin::Day(f.c.at_ms, o_.zone), o_.zone);
  for (const auto& r : Rules()) {
    const rules::Rule& rule = r.rule;
    if (!rules::MatchesCheckin(rule, occ) || !rules::Due(rule, occ.time_ms, o_.zone, r.last_fired_ms)) continue;
    if (!replaced.empty()) {
      // A replacing check-in only fires the rules that ignored the method
      // it replaced: the rest fired for that one already.
      const auto& m = rule.trigger.methods;
      if (rule.trigger.kind != "checkin" || m.empty() || std::find(m.begin(), m.end(), replaced) != m.end()) continue;
    }
    // A check-in stamped in the past does not skip the cooldown from now.
    if (r.last_fired_ms > 0 && now - r.last_fired_ms < rule.cooldown_seconds * 1000) continue;
    if (!DayCondition(rule, f.c, day_start, now)) continue;
    occ.group = MatchedGroup(occ.groups, rule.trigger);
    Fire(f.c.id, now, rule, occ);
  }
}

void CheckinRules::Fire(const std::string& run_id, int64_t now_ms, const rules::Rule& rule,
                        const rules::Occurrence& occ) {
  try {
    store::SetRuleFired(*o_.store, rule.id, now_ms);
  } catch (const std::exception& e) {
    log::Error("rule cooldown not stored", {{"rule_id", rule.id}, {"kind", KindOf(e)}});
  }
  log::Info("rule fired",
            {{"rule_id", rule.id}, {"trigger", rule.trigger.kind}, {"actions", int64_t(rule.actions.size())}});
  if (!o_.start || !o_.executor) return;
  o_.start([this, run = CheckinRun(run_id, rule, occ), actions = rule.actions](std::stop_token stop) {
    const auto ctx = base::Deadline::In(kCheckinRunLimit, std::move(stop), *o_.clock);
    o_.executor().RunAll(ctx, run, actions);
  });
}

actions::Run CheckinRules::CheckinRun(const std::string& run_id, const rules::Rule& rule,
                                      const rules::Occurrence& occ) {
  actions::Run run;
  run.source = "checkin";
  run.rule_id = rule.id;
  run.rule_name = rule.name;
  run.trigger = rule.trigger.kind;
  run.run_id = run_id;
  run.occ = occ;
  run.vars = {{"event", rule.trigger.kind}};
  run.test = run_id.empty();
  run.push.category = "checkin";
  run.push.kind = "checkin";
  run.push.event_id = occ.event_id;
  if (rule.trigger.kind == "checkin.missing") {
    run.push.loc_key = "checkin.missing";
    run.push.loc_args = {occ.person};
  } else if (rule.trigger.kind == "checkin.gesture_unrecognized") {
    run.push.loc_key = "event.person";
    run.push.loc_args = {occ.camera};
  } else {
    run.push.loc_key = occ.checkin_kind == "out" ? "checkin.out" : "checkin.in";
    run.push.loc_args = {occ.person, occ.point};
  }
  if (occ.event_id.starts_with("chk_")) {
    std::optional<store::Checkin> c = ReadCheckin(*o_.store, occ.event_id);
    if (c && !c->event_id.empty()) {
      run.events = {c->event_id};
      run.picture = [s = o_.store, dir = o_.data_dir, id = c->event_id](const base::Deadline&) {
        return EventPicture(*s, dir, id);
      };
    }
  }
  run.publish = [hub = o_.hub, occ, rule_id = rule.id, name = rule.name,
                 trigger = rule.trigger.kind](const rules::Action&) {
    if (hub == nullptr) throw Error("no viewers' hub");
    hub->PublishEventOp(
        {{"type", "checkin"},
         {"id", occ.event_id},
         {"person_id", TextOrNull(occ.person_id)},
         {"person", occ.person},
         {"point_id", TextOrNull(occ.point_id)},
         {"kind", TextOrNull(occ.checkin_kind)},
         {"at_ms", occ.time_ms},
         {"alert",
          {{"rule_id", rule_id}, {"rule", name ? json::Json(*name) : json::Json(nullptr)}, {"trigger", trigger}}}},
        "update");
  };
  return run;
}

void CheckinRules::Prune() {
  const int64_t now = o_.clock->NowMs();
  try {
    store::PrunePending(*o_.store, now - kPendingKeepMs, kPendingKeep);
  } catch (const std::exception& e) {
    log::Debug("pending check-ins not pruned", {{"kind", KindOf(e)}});
  }
  try {
    store::PruneActionRuns(*o_.store, now - kRuleRunsKeepMs);
  } catch (const std::exception& e) {
    log::Debug("action runs not pruned", {{"kind", KindOf(e)}});
  }
}

void CheckinRules::MissingRules() {
  const int64_t now = o_.clock->NowMs();
  const std::string today = checkin::Day(now, o_.zone);
  const int64_t day_start = DayStart(today, o_.zone);
  for (const auto& r : Rules()) {
    if (r.rule.trigger.kind == "checkin.missing") MissingRule(r, today, day_start, now);
  }
}

void CheckinRules::MissingRule(const CheckinRule& r, const std::string& today, int64_t day_start_ms, int64_t now_ms) {
  const rules::Rule& rule = r.rule;
  const auto& days = rule.trigger.days;
  if (!days.empty() && std::find(days.begin(), days.end(), rules::IsoWeekday(now_ms, o_.zone)) == days.end()) return;
  const auto minutes = rules::ParseClock(rule.trigger.before);
  if (!minutes) return;
  // On a day the clocks change the deadline is that local time, not a
  // fixed offset from midnight.
  const auto deadline = checkin::Clock(today, *minutes, o_.zone);
  if (!deadline || now_ms < *deadline) return;
  // A rule made after today's deadline starts watching tomorrow.
  if (r.created_ms > *deadline || !rules::Contains(rule.schedule, now_ms, o_.zone)) return;
  std::string day = today;
  std::erase(day, '-');
  for (const auto& p : ScopePeople(rule.trigger)) {
    try {
      const store::CheckinFilter f{
          .from_ms = day_start_ms, .to_ms = *deadline - 1, .person_ids = std::vector<std::string>{p}};
      if (store::CountCheckins(*o_.store, f) > 0) continue;
      if (!store::MarkCheckinRule(*o_.store, rule.id, p, today)) continue;
    } catch (const std::exception& e) {
      log::Warn("missing check-in not decided", {{"rule_id", rule.id}, {"kind", KindOf(e)}});
      continue;  // no mark: the next tick tries again
    }
    rules::Occurrence occ;
    occ.kind = "checkin.missing";
    occ.event_id = kMissingRunPrefix + (p.starts_with("per_") ? p.substr(4) : p);
    occ.person_id = p;
    occ.person = PersonName(p);
    occ.groups = GroupIDsOf(p);
    occ.time_ms = now_ms;
    occ.group = MatchedGroup(occ.groups, rule.trigger);
    Fire(occ.event_id + "_" + day, now_ms, rule, occ);
  }
}

std::vector<rules::Result> CheckinRules::TestCheckinRule(const base::Deadline& ctx, const rules::Rule& rule) {
  const rules::Trigger& t = rule.trigger;
  rules::Occurrence occ;
  occ.kind = "checkin";
  occ.event_id = kCheckinTestRunId;
  occ.confidence = 0.9f;
  occ.checkin_kind = t.kind == "checkin.last_out" ? "out" : "in";
  occ.time_ms = o_.clock->NowMs();
  if (!t.point_ids.empty() && o_.load_point) {
    if (const auto p = o_.load_point(t.point_ids.front())) {
      SetPoint(occ, *p);
      occ.did = p->did;
      occ.camera = o_.camera_name ? o_.camera_name(p->did) : "";
    }
  }
  if (!t.person_ids.empty()) {
    occ.person_id = t.person_ids.front();
    occ.person = PersonName(occ.person_id);
  }
  actions::Run run = CheckinRun(kCheckinTestRunId, rule, occ);
  run.test = true;
  return o_.executor().RunAll(ctx, run, rule.actions);
}

}  // namespace tavrel::worker
