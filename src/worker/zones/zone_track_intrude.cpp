// Intrusions of the restricted-zone watcher: opening and joining an
// incident, who is inside a zone for a rule, people counts, the zone turning
// closed and holds whose grace ran out. Under the watcher lock.
#include <algorithm>
#include <map>
#include <string_view>

#include "base/log.h"
#include "store/review.h"
#include "worker/zones/zone_track_kinds.h"
#include "worker/zones/zone_watcher.h"
#include "zones/watch_match.h"

namespace tavrel::worker {
namespace {

using zone_track::BindKey;
using zone_track::ClassOf;
using zone_track::ExitOrLine;
using zone_track::FactsOf;
using zone_track::kPerson;

const zones::WatchRule* RuleByID(const std::vector<zones::WatchRule>& rules, const std::string& id) {
  for (const auto& r : rules) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

}  // namespace

std::string ZoneWatcher::DisplayedLocked(const std::string& row_id) {
  try {
    store::Review r = store::ReviewOf(store_, row_id);
    if (!r.merged_into.empty()) return r.merged_into;
  } catch (const std::exception&) {
    // Not readable: the row itself stands for its event.
  }
  return row_id;
}

void ZoneWatcher::IntrudeLocked(Zone& z, const zones::WatchRule& rule, const std::string& key, const std::string& did,
                                const WatchedTrack& t, int64_t at_ms, int64_t entered_ms, int64_t last_in_ms) {
  const int64_t now = clock_.NowMs();
  auto open = z.open.find(rule.id);
  if (open != z.open.end()) {
    const ZoneIncident& inc = open->second;
    if (inc.tracks.size() >= zones::kMaxIncidentTracks || inc.by_row.contains(key)) return;
  }
  zones::IncTrack entry{.row_id = key,
                        .event_id = DisplayedLocked(key),
                        .did = did,
                        .person_id = t.person,
                        .label = t.label == kPerson ? std::string() : t.label,
                        .entered_ms = entered_ms,
                        .last_in_ms = last_in_ms};
  if (open != z.open.end()) {
    ZoneIncident& inc = open->second;
    inc.by_row[key] = inc.tracks.size();
    inc.tracks.push_back(entry);
    if (std::find(inc.cameras.begin(), inc.cameras.end(), did) == inc.cameras.end()) inc.cameras.push_back(did);
    int64_t people = 0;
    if (ExitOrLine(rule)) {
      people = static_cast<int64_t>(inc.tracks.size());
    } else {
      std::map<std::string, int64_t> per_camera;
      for (const auto& tr : inc.tracks) {
        if (!tr.exempt && now - tr.last_in_ms <= kLiveMs) people = std::max(people, ++per_camera[tr.did]);
      }
    }
    inc.people = std::max(inc.people, people);
    PutIncidentLocked(inc);
    PublishIncidentLocked(inc, "update");
    alerts_.Keep(z.def, rule, inc, entry);
    return;
  }
  const std::string& kind = rule.condition.kind;
  ZoneIncident inc;
  inc.id = zones::NewZoneID(zones::kIncidentPrefix);
  inc.zone_id = z.id;
  inc.zone = z.def.name;
  inc.kind = std::string(zones::kIntrusion);
  inc.state = std::string(zones::kAlerting);
  // A stay's incident starts when the stay began.
  inc.start_ms = kind == zones::kEnter || kind == zones::kPresent ? entered_ms : at_ms;
  inc.cameras = {did};
  inc.tracks = {std::move(entry)};
  inc.people = 1;
  inc.rule_id = rule.id;
  inc.rule = rule.name.value_or("");
  inc.condition = kind;
  inc.object = std::string(ClassOf(t.kind).cls);
  inc.RebuildIndex();
  ZoneIncident& live = z.open.insert_or_assign(rule.id, std::move(inc)).first->second;
  log::Warn("restricted zone intrusion",
            {{"zone_id", z.id}, {"rule_id", rule.id}, {"incident_id", live.id}, {"did", did}});
  PutIncidentLocked(live);
  PublishIncidentLocked(live, "new");
  alerts_.Alert(z.id, z.def, rule, live, 0,
                [this, &z, &rule](const rules::Action& a) { ZoneSwitchLocked(z, rule, a); });
}

std::vector<ZoneWatcher::Inside> ZoneWatcher::InsideOfLocked(const Zone& z, const zones::WatchRule& rule, int64_t at_ms,
                                                             bool need_long) {
  std::vector<Inside> out;
  std::string bind_key;
  // tracks_ is ordered by key, so the list comes out ascending.
  for (const auto& [key, t] : tracks_) {
    if (t.ended) continue;
    const zones::MatchResult m = zones::Match(z.def, rule, FactsOf(t.kind, t.label, t.person, t.groups));
    if (!m.matches && !m.awaits) continue;
    for (size_t k = 0; k < z.def.did_zones.size(); ++k) {
      if (z.def.did_zones[k].did != t.did) continue;
      BindKey(bind_key, z.id, k);
      auto b = t.binds.find(bind_key);
      if (b == t.binds.end()) continue;
      const Bind& bind = b->second;
      if (!bind.in || (need_long && !bind.long_stay) || at_ms - bind.last_in_ms > kLiveMs) continue;
      out.push_back({.key = key, .did = t.did, .entered_ms = bind.in_since_ms, .last_in_ms = bind.last_in_ms});
      break;
    }
  }
  return out;
}

std::vector<ZoneWatcher::Inside> ZoneWatcher::CountInLocked(const Zone& z, const zones::WatchRule& rule,
                                                            int64_t at_ms) {
  std::map<std::string, std::vector<Inside>> by_camera;
  for (auto& in : InsideOfLocked(z, rule, at_ms, true)) by_camera[in.did].push_back(std::move(in));
  // People on different cameras are never added: the same people may be
  // seen by both. Among equals the first camera id wins.
  std::vector<Inside>* most = nullptr;
  for (auto& [did, list] : by_camera) {
    if (most == nullptr || list.size() > most->size()) most = &list;
  }
  return most == nullptr ? std::vector<Inside>{} : std::move(*most);
}

void ZoneWatcher::ZoneCountLocked(Zone& z, const zones::WatchRule& rule, int64_t now_ms) {
  if (!z.def.enabled || !rule.enabled) return;
  const std::vector<Inside> in = CountInLocked(z, rule, now_ms);
  const size_t need = static_cast<size_t>(std::max<int64_t>(rule.condition.count, 1));
  if (in.size() < need) {
    if (z.open.contains(rule.id) && !z.below.contains(rule.id)) z.below[rule.id] = now_ms;
    return;
  }
  z.below.erase(rule.id);
  if (!z.open.contains(rule.id) && !zones::RuleActive(z.def, z.rt, rule, now_ms, opts_.zone)) return;
  for (const auto& e : in) {
    auto t = tracks_.find(e.key);
    if (t != tracks_.end()) IntrudeLocked(z, rule, e.key, e.did, t->second, now_ms, e.entered_ms, e.last_in_ms);
  }
  auto open = z.open.find(rule.id);
  if (open == z.open.end() || open->second.people >= static_cast<int64_t>(in.size())) return;
  open->second.people = static_cast<int64_t>(in.size());
  PutIncidentLocked(open->second);
  PublishIncidentLocked(open->second, "update");
}

void ZoneWatcher::ZoneClosingLocked(Zone& z, int64_t at_ms) {
  if (!z.def.enabled) return;
  for (const auto& rule : z.rules) {
    if (rule.condition.kind != zones::kOccupiedAtClose || !rule.enabled || z.open.contains(rule.id)) continue;
    // The schedule is not asked: closing is the occasion.
    for (const auto& e : InsideOfLocked(z, rule, at_ms, false)) {
      auto t = tracks_.find(e.key);
      if (t != tracks_.end()) IntrudeLocked(z, rule, e.key, e.did, t->second, at_ms, e.entered_ms, e.last_in_ms);
    }
  }
}

void ZoneWatcher::ReleaseHoldsLocked(int64_t now_ms) {
  for (auto it = tracks_.begin(); it != tracks_.end();) {
    WatchedTrack& t = it->second;
    for (auto h = t.held.begin(); h != t.held.end();) {
      if (now_ms < h->second.until_ms) {
        ++h;
        continue;
      }
      const Hold hold = h->second;
      h = t.held.erase(h);
      // Neither match nor the schedule is asked again: a person still
      // unrecognised when the grace runs out intrudes.
      auto z = zones_.find(hold.zone_id);
      if (z == zones_.end() || !z->second.def.enabled) continue;
      const zones::WatchRule* rule = RuleByID(z->second.rules, hold.rule_id);
      if (rule == nullptr || !rule->enabled) continue;
      IntrudeLocked(z->second, *rule, it->first, t.did, t, hold.at_ms, hold.entered_ms, hold.last_in_ms);
    }
    if (t.ended && t.held.empty()) {
      it = tracks_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace tavrel::worker
