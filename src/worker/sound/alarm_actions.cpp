// What an alarm sets off: the built-in critical push and the user's rules
// whose trigger is the alarm's kind, each run bounded by 30 s.
#include "base/log.h"
#include "rules/match.h"
#include "rules/secrets.h"
#include "store/cameras.h"
#include "store/events.h"
#include "store/store.h"
#include "worker/sound/alarm_watch.h"

namespace tavrel::worker {
namespace {

constexpr std::string_view kTestEventId = "evt_test";

std::string LabelFor(std::string_view event_kind) { return event_kind == "co_alarm" ? "t4" : "t3"; }

// The display name, else the id; empty for an unknown camera when asked.
std::string CameraName(store::Store& st, const std::string& did, bool id_fallback) {
  try {
    const store::Camera row = store::GetCamera(st, did);
    if (!row.DisplayName().empty()) return row.DisplayName();
  } catch (const std::exception&) {
  }
  return id_fallback ? did : std::string();
}

}  // namespace

AlarmRun AlarmWatch::MakeRun(std::string source, const std::string& event_id, const rules::Rule& rule,
                             const rules::Occurrence& occ) {
  AlarmRun run;
  run.source = std::move(source);
  run.rule_id = rule.id;
  run.rule_name = rule.name.value_or("");
  run.trigger = rule.trigger.kind;
  run.run_id = event_id;
  run.occ = occ;
  run.vars = {{"object", occ.label}, {"label", occ.label}};
  run.push.event_id = event_id;
  run.push.text_key = occ.kind == "co_alarm" ? "event.co_alarm" : "event.smoke_alarm";
  run.push.text_args = {occ.camera};
  run.events = {event_id};
  run.picture = !event_id.empty() && event_id != kTestEventId;
  return run;
}

void AlarmWatch::Actions(const std::string& did, const std::string& kind, const std::string& event_id, int64_t at_ms,
                         std::stop_token stop) {
  store::Store& st = host_.store();
  rules::Occurrence occ;
  occ.kind = kind;
  occ.event_id = event_id;
  occ.did = did;
  occ.camera = CameraName(st, did, true);
  occ.label = LabelFor(kind);
  occ.time_ms = at_ms;

  const auto settings = Settings();
  auto it = settings.find(did);
  if (it == settings.end() || it->second.notify) {
    rules::Rule builtin;
    builtin.id = "alarm";
    builtin.trigger.kind = kind;
    AlarmRun run = MakeRun("alarm", event_id, builtin, occ);
    run.accounts = host_.AlertRecipients(did);
    rules::Action notify;
    notify.kind = "notify";
    notify.snapshot = true;
    notify.level = "critical";
    host_.RunAll(run, {notify}, kRunDeadline, stop);
  }

  std::vector<store::StoredRule> stored;
  try {
    stored = store::Rules(st);
  } catch (const std::exception& e) {
    log::Warn("alarm rules not read", {{"kind", KindOf(e)}});
    return;
  }
  const base::Zone zone = host_.zone();
  for (const auto& row : stored) {
    if (stop.stop_requested()) return;
    rules::Rule rule;
    try {
      rule = rules::Unmarshal(row.definition, row.id, host_.secrets());
    } catch (const std::exception&) {
      continue;
    }
    const int64_t last_fired_ms = row.last_fired_ms >= 1 ? row.last_fired_ms : 0;
    if (!rules::MatchesLock(rule, occ) || !rules::Due(rule, at_ms, zone, last_fired_ms)) continue;
    try {
      store::SetRuleFired(st, row.id, at_ms);
    } catch (const std::exception& e) {
      log::Error("rule cooldown not stored", {{"rule_id", row.id}, {"kind", KindOf(e)}});
    }
    log::Info("rule fired", {{"rule_id", row.id}, {"trigger", kind}, {"event_id", event_id}, {"did", did}});
    host_.RunAll(MakeRun("rule", event_id, rule, occ), rule.actions, kRunDeadline, stop);
  }
}

std::vector<rules::Result> AlarmWatch::TestRule(const rules::Rule& rule, std::stop_token stop) {
  rules::Occurrence occ;
  occ.kind = rule.trigger.kind;
  occ.event_id = std::string(kTestEventId);
  occ.label = LabelFor(rule.trigger.kind);
  occ.time_ms = host_.clock().NowMs();
  if (!rule.cameras.empty()) {
    occ.did = rule.cameras.front();
    occ.camera = CameraName(host_.store(), occ.did, false);
  }
  AlarmRun run = MakeRun("rule", std::string(kTestEventId), rule, occ);
  run.test = true;
  run.events.clear();
  return host_.RunAll(run, rule.actions, kRunDeadline, stop);
}

}  // namespace tavrel::worker
