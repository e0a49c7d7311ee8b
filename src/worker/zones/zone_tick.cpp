// The watcher's clock: once a second every zone moves through time (manual
// switches and duty spells run out, its state is recomputed and announced,
// open incidents end or escalate or repeat, unwatched cameras open and end
// incidents of their own), and once an hour old records are deleted.
#include <algorithm>
#include <exception>
#include <set>

#include "base/log.h"
#include "store/locks.h"
#include "store/notifications.h"
#include "store/zones.h"
#include "worker/hub/periodic.h"
#include "worker/zones/zone_watcher.h"
#include "zones/watch_match.h"

namespace tavrel::worker {
namespace {

// A track not updated for longer than this, and without holds, is forgotten.
constexpr int64_t kForgetMs = 120'000;
// An intrusion ends when nobody was inside for this long (a count rule:
// when it stayed below its count this long) ...
constexpr int64_t kEndMs = 30'000;
// ... or this long when only exempt tracks are left and nobody is inside.
constexpr int64_t kEndExemptMs = 3'000;
// A camera unwatched for another reason than being offline alerts after.
constexpr int64_t kBlindMs = 60'000;
constexpr int64_t kPruneEveryMs = 3'600'000;
constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kKeepIncidentsMs = 400 * kDayMs;
constexpr int64_t kKeepNotificationsMs = 400 * kDayMs;
constexpr int64_t kKeepLockIncidentsMs = 3'600'000;
// A zone's own switch without minutes lasts an hour; the rule model allows
// at most a day.
constexpr int64_t kSwitchDefaultMinutes = 60;
constexpr int64_t kSwitchMaxMinutes = 1'440;
// Repeats follow their rule's repeat_seconds within the range a rule may
// hold, so a stored value out of it neither floods nor overflows.
constexpr int64_t kRepeatMinSeconds = 30;
constexpr int64_t kRepeatMaxSeconds = 3'600;

constexpr std::string_view kOffline = "offline";

bool Unwatched(std::string_view watch) { return watch == kOffline || watch == "disabled" || watch == "no_analysis"; }

const zones::WatchRule* RuleOf(const std::vector<zones::WatchRule>& rules, const std::string& id) {
  for (const auto& r : rules) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// The rule an unwatched camera alerts by, for every alert recipient: the
// zone's own actions, of which the alert runs the pushes, posts and sounds.
zones::WatchRule UnwatchedRule(const zones::ZoneDef& def) {
  zones::WatchRule rule;
  rule.enabled = true;
  rule.actions = def.actions;
  return rule;
}

}  // namespace

void ZoneWatcher::Start(Periodic& periodic) {
  periodic.Start(base::Millis(0), [this, next = int64_t{0}](std::stop_token) mutable -> std::optional<base::Millis> {
    if (next == 0) {
      Load();
      next = clock_.NowMs() + kTickMs;
    } else {
      Tick();
      // Missed ticks (a clock jump, a long pass) are dropped, not caught up.
      next = std::max(next + kTickMs, clock_.NowMs() + 1);
    }
    return base::Millis(std::max<int64_t>(0, next - clock_.NowMs()));
  });
}

void ZoneWatcher::Tick() {
  int64_t prune_at = 0;
  {
    std::lock_guard lock(mu_);
    ZoneLoadLocked();
    const int64_t now = clock_.NowMs();
    TickLocked(now);
    if (pruned_ms_ == 0 || now - pruned_ms_ >= kPruneEveryMs) {
      pruned_ms_ = now;
      prune_at = now;
    }
  }
  // The deletions touch no watcher state: track updates need not wait.
  if (prune_at != 0) Prune(prune_at);
}

void ZoneWatcher::TickLocked(int64_t now_ms) {
  ReleaseHoldsLocked(now_ms);
  std::erase_if(tracks_,
                [now_ms](const auto& kv) { return now_ms - kv.second.seen_ms > kForgetMs && kv.second.held.empty(); });
  WatchMemo memo;
  for (auto& [id, z] : zones_) TickZoneLocked(z, now_ms, memo);
}

void ZoneWatcher::TickZoneLocked(Zone& z, int64_t now_ms, WatchMemo& memo) {
  bool dropped = false;
  if (z.rt.override && z.rt.override->until_ms >= 1 && now_ms >= z.rt.override->until_ms) {
    z.rt.override.reset();
    dropped = true;
  }
  dropped |= std::erase_if(z.rt.duty, [now_ms](const zones::Duty& d) { return now_ms >= d.until_ms; }) > 0;
  if (dropped) {
    try {
      SaveRuntimeLocked(z);
    } catch (const std::exception& e) {
      // Dropped again from memory at the next load; nothing else depends on it.
      log::Debug("zone runtime not stored", {{"zone_id", z.id}, {"kind", KindOf(e)}});
    }
  }
  AnnounceZoneLocked(z, now_ms);
  const zones::ZoneState st = zones::ZoneStateAt(z.rt.override, z.rt.duty, now_ms, opts_.zone, z.def);
  if (!z.state.empty() && z.state != zones::kStateClosed && st.state == zones::kStateClosed) {
    ZoneClosingLocked(z, now_ms);
  }
  z.state = st.state;

  TickOpenLocked(z, now_ms);
  const auto put = [this](const ZoneIncident& inc) { PutIncidentLocked(inc); };
  std::erase_if(z.pending, [&](ZoneIncident& inc) { return alerts_.Escalate(z.def, z.rules, inc, now_ms, put); });
  TickUnwatchedLocked(z, z.def.enabled && st.state == zones::kStateClosed, now_ms, memo);
}

bool ZoneWatcher::EndsLocked(const Zone& z, const zones::WatchRule& rule, const ZoneIncident& inc, int64_t now_ms,
                             int64_t& end_ms) {
  const std::string& kind = rule.condition.kind;
  int64_t end = 0;
  bool counted = false;  // a track that is not exempt
  for (const auto& t : inc.tracks) {
    if (t.exempt) continue;
    counted = true;
    end = std::max(end, t.last_in_ms);
  }
  bool someone = false;
  if (kind != zones::kExit && kind != zones::kLineKind) {
    for (const Inside& in : InsideOfLocked(z, rule, now_ms, false)) {
      end = std::max(end, in.last_in_ms);
      someone = true;
    }
  }
  const bool exempt_only = !counted && !someone;
  if (exempt_only) {
    for (const auto& t : inc.tracks) end = std::max(end, t.last_in_ms);
  }
  end_ms = end;
  return now_ms - end >= (exempt_only ? kEndExemptMs : kEndMs);
}

void ZoneWatcher::TickOpenLocked(Zone& z, int64_t now_ms) {
  const auto put = [this](const ZoneIncident& inc) { PutIncidentLocked(inc); };
  for (const std::string& rule_id : SortedKeys(z.open)) {
    ZoneIncident& inc = z.open.at(rule_id);
    const zones::WatchRule* rule = RuleOf(z.rules, rule_id);
    if (rule == nullptr) {  // deleted while its incident was open
      EndIncidentLocked(inc, now_ms);
      z.open.erase(rule_id);
      z.below.erase(rule_id);
      continue;
    }
    const std::string& kind = rule->condition.kind;
    bool ends = false;
    int64_t end_ms = 0;
    if (kind == zones::kCount) {
      const auto inside = static_cast<int64_t>(CountInLocked(z, *rule, now_ms).size());
      if (inside >= rule->condition.count) {
        z.below.erase(rule_id);
      } else {
        z.below.try_emplace(rule_id, now_ms);
      }
      auto below = z.below.find(rule_id);
      if (below != z.below.end() && below->second >= 1 && now_ms - below->second >= kEndMs) {
        ends = true;
        end_ms = below->second;
      }
    } else {
      ends = EndsLocked(z, *rule, inc, now_ms, end_ms);
    }
    // The peak is taken before the end: the last second still counts.
    if (kind != zones::kExit && kind != zones::kLineKind) {
      const int64_t peak = PeopleNow(inc, now_ms);
      if (peak > inc.people) {
        inc.people = peak;
        PutIncidentLocked(inc);
        PublishIncidentLocked(inc, "update");
      }
    }
    if (ends) {
      EndIncidentLocked(inc, end_ms);
      ZoneIncident done = std::move(inc);
      z.open.erase(rule_id);
      z.below.erase(rule_id);
      if (!done.ack && done.first_alert_ms > 0 && done.escalated < static_cast<int64_t>(rule->escalate.size())) {
        z.pending.push_back(std::move(done));
      }
      continue;
    }
    alerts_.Escalate(z.def, z.rules, inc, now_ms, put);
    RepeatLocked(z, *rule, inc, now_ms);
  }
}

void ZoneWatcher::RepeatLocked(Zone& z, const zones::WatchRule& rule, ZoneIncident& inc, int64_t now_ms) {
  // A zone opened since (its hours, a manual "open", someone on duty) no
  // longer watches: whoever is still inside is expected there now.
  const bool repeats = inc.kind == zones::kIntrusion && inc.state == zones::kAlerting && !inc.ack &&
                       rule.repeat_seconds > 0 && inc.last_alert_ms > 0 &&
                       zones::RuleActive(z.def, z.rt, rule, now_ms, opts_.zone);
  if (!repeats) {
    if (inc.next_alert_ms != 0) {
      inc.next_alert_ms = 0;
      PutIncidentLocked(inc);
    }
    return;
  }
  // Counted from the latest alert of any kind, so a repeat never comes
  // within kSpacingMs of an escalation step either.
  const int64_t every_ms =
      std::max(std::clamp(rule.repeat_seconds, kRepeatMinSeconds, kRepeatMaxSeconds) * 1000, ZoneAlerts::kSpacingMs);
  if (now_ms >= inc.last_alert_ms + every_ms) {
    // The first alert's record may still be on its way: a repeat is never 0.
    const auto repeat = std::max<int64_t>(1, static_cast<int64_t>(inc.alerts.size()));
    alerts_.Alert(z.id, z.def, rule, inc, repeat,
                  [this, &z, &rule](const rules::Action& a) { ZoneSwitchLocked(z, rule, a); });
  }
  const int64_t next = inc.last_alert_ms + every_ms;
  if (inc.next_alert_ms == next) return;
  inc.next_alert_ms = next;
  PutIncidentLocked(inc);
}

void ZoneWatcher::TickUnwatchedLocked(Zone& z, bool watched, int64_t now_ms, WatchMemo& memo) {
  // Per camera, in binding order: a camera bound twice is unwatched when
  // either binding says so (one whose tracking zone is missing does not
  // stop the other's alert).
  std::vector<std::string> dids;
  std::map<std::string, std::string> reason_of;
  for (const auto& b : z.def.did_zones) {
    auto [it, added] = reason_of.try_emplace(b.did);
    if (added) dids.push_back(b.did);
    if (!watched || !it->second.empty()) continue;
    auto [asked, first] = memo.try_emplace(b.did + "|" + b.zone_id);
    if (first) asked->second = opts_.watch ? opts_.watch(b) : "watched";
    if (Unwatched(asked->second)) it->second = asked->second;
  }
  for (const std::string& did : dids) {
    const std::string& reason = reason_of.at(did);
    if (reason.empty() || reason == kOffline) {
      z.blind_from.erase(did);
    } else {
      z.blind_from.try_emplace(did, now_ms);
    }
    auto open = z.unwatched.find(did);
    if (reason.empty()) {
      if (open == z.unwatched.end()) continue;
      EndIncidentLocked(open->second, now_ms);
      z.unwatched.erase(open);
      continue;
    }
    const bool due = reason == kOffline || now_ms - z.blind_from.at(did) >= kBlindMs;
    if (due && open == z.unwatched.end()) OpenUnwatchedLocked(z, did, reason, now_ms);
  }
  for (const std::string& did : SortedKeys(z.unwatched)) {
    if (reason_of.contains(did)) continue;
    EndIncidentLocked(z.unwatched.at(did), now_ms);
    z.unwatched.erase(did);
  }
  std::erase_if(z.blind_from, [&](const auto& kv) { return !reason_of.contains(kv.first); });
}

void ZoneWatcher::OpenUnwatchedLocked(Zone& z, const std::string& did, const std::string& reason, int64_t now_ms) {
  ZoneIncident inc;
  inc.id = zones::NewZoneID(zones::kIncidentPrefix);
  inc.zone_id = z.id;
  inc.zone = z.def.name;
  inc.kind = std::string(zones::kUnwatched);
  inc.state = std::string(zones::kAlerting);
  if (reason == kOffline) {
    inc.start_ms = now_ms;
    // Takes the offline watch's lock inside ours: the one allowed order.
    if (opts_.offline) inc.offline_event_id = opts_.offline(did);
  } else {
    inc.start_ms = z.blind_from.at(did);
  }
  inc.cameras = {did};
  inc.did = did;
  inc.reason = reason;
  log::Warn("restricted zone unwatched",
            {{"zone_id", z.id}, {"incident_id", inc.id}, {"did", did}, {"reason", reason}});
  ZoneIncident& live = z.unwatched.emplace(did, std::move(inc)).first->second;
  PutIncidentLocked(live);
  PublishIncidentLocked(live, "new");
  const zones::WatchRule rule = UnwatchedRule(z.def);
  alerts_.Alert(z.id, z.def, rule, live, 0,
                [this, &z, &rule](const rules::Action& a) { ZoneSwitchLocked(z, rule, a); });
}

void ZoneWatcher::Prune(int64_t now_ms) {
  // Failures are not reported: the next hour tries again.
  try {
    if (const int64_t n = store::PruneIncidents(store_, now_ms - kKeepIncidentsMs); n > 0) {
      log::Info("old incidents pruned", {{"count", n}});
    }
  } catch (const std::exception&) {
  }
  try {
    store::PruneLockIncidents(store_, now_ms - kKeepLockIncidentsMs);
  } catch (const std::exception&) {
  }
  try {
    store::PruneNotifications(store_, now_ms - kKeepNotificationsMs);
  } catch (const std::exception&) {
  }
  try {
    if (const int64_t n = store::PurgeDeletedLocks(store_); n > 0) log::Info("deleted locks purged", {{"count", n}});
  } catch (const std::exception&) {
  }
}

void ZoneWatcher::ZoneSwitchLocked(Zone& z, const zones::WatchRule& rule, const rules::Action& action) {
  const int64_t now = clock_.NowMs();
  const int64_t minutes = action.minutes > 0 ? std::min(action.minutes, kSwitchMaxMinutes) : kSwitchDefaultMinutes;
  zones::Actor by = {{"role", "rule"}};
  // The actor holds text only: a rule without id (the default rule) is
  // told by the key's absence, which reads back as null.
  if (!rule.id.empty()) by["rule_id"] = rule.id;
  z.rt.override = zones::Override{.state = action.state, .until_ms = now + minutes * 60'000, .at_ms = now, .by = by};
  std::exception_ptr failed;
  try {
    SaveRuntimeLocked(z);
  } catch (const std::exception&) {
    failed = std::current_exception();
  }
  AnnounceZoneLocked(z, now);
  log::Info("restricted zone switched by a rule", {{"zone_id", z.id}, {"rule_id", rule.id}, {"state", action.state}});
  // The executor reports it as "no_target"; the switch stays in memory.
  if (failed) std::rethrow_exception(failed);
}

int64_t ZoneWatcher::PeopleNow(const ZoneIncident& inc, int64_t now_ms) {
  std::map<std::string, int64_t> per_camera;
  int64_t most = 0;
  for (const auto& t : inc.tracks) {
    if (t.exempt || now_ms - t.last_in_ms > kLiveMs) continue;
    most = std::max(most, ++per_camera[t.did]);
  }
  return most;
}

}  // namespace tavrel::worker
