// The track path of the restricted-zone watcher: each track update decides,
// per zone binding of its camera, whether the track is inside (three points
// in a row, or at once over the binding's line), and turns the stays and
// crossings into hits of the zone's watch rules that open, join or hold
// back intrusions (zone_track_intrude.cpp). All of it runs under the
// watcher lock.
#include <algorithm>
#include <cmath>
#include <string_view>

#include "vision/geom/line.h"
#include "worker/zones/zone_track_kinds.h"
#include "worker/zones/zone_watcher.h"
#include "zones/watch_match.h"

namespace tavrel::worker {
namespace {

using vision::pipeline::PathPoint;
using zone_track::BindKey;
using zone_track::ClassOf;
using zone_track::ExitOrLine;
using zone_track::FactsOf;
using zone_track::KindClass;
using zone_track::kPerson;
using zone_track::Watches;

// A binding changes between inside and outside after this many points
// agree.
constexpr int kSwitchCount = 3;

// How long a stay must last before the rule's condition hits; none for
// conditions that do not hit from a stay.
std::optional<int64_t> Threshold(const zones::WatchRule& rule, int64_t min_ms) {
  const std::string& kind = rule.condition.kind;
  if (kind == zones::kEnter || kind == zones::kOccupiedAtClose) return min_ms;
  if (kind == zones::kPresent) return std::max(rule.condition.seconds * 1000, min_ms);
  return std::nullopt;
}

bool Sound(const PathPoint& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

bool InPicture(const PathPoint& p) { return p.x >= 0 && p.x <= 1 && p.y >= 0 && p.y <= 1; }

analysis::LinePoint Pt(const vision::geom::Point& p) { return {p.x, p.y}; }

std::string RuleKey(const std::string& zone_id, const zones::WatchRule& rule) { return zone_id + "|" + rule.id; }

bool Exempt(const zones::ZoneDef& def, std::string_view cls, const std::string& person,
            const std::vector<std::string>& groups) {
  if (cls != kPerson || person.empty()) return false;
  return std::any_of(groups.begin(), groups.end(), [&](const std::string& g) {
    return std::find(def.exempt_groups.begin(), def.exempt_groups.end(), g) != def.exempt_groups.end();
  });
}

}  // namespace

void ZoneWatcher::Track(const analysis::TrackPath& update, const zones::Regions& camera_zones) {
  const KindClass kc = ClassOf(update.kind);
  if (kc.cls.empty() || update.event_id.empty()) return;
  std::lock_guard lock(mu_);
  ZoneLoadLocked();
  std::vector<Zone*> candidates;
  for (auto& [id, z] : zones_) {
    const bool watched =
        std::any_of(z.rules.begin(), z.rules.end(), [&](const zones::WatchRule& r) { return Watches(r, kc.cls); });
    const bool bound = std::any_of(z.def.did_zones.begin(), z.def.did_zones.end(),
                                   [&](const zones::Binding& b) { return b.did == update.did; });
    if (watched && bound) candidates.push_back(&z);
  }
  auto it = tracks_.find(update.event_id);
  if (it == tracks_.end()) {
    if (candidates.empty()) return;
    if (tracks_.size() >= kMaxTracks) ForgetStalestTrackLocked();
    it = tracks_.try_emplace(update.event_id).first;
    it->second.did = update.did;
  }
  WatchedTrack& t = it->second;
  const int64_t now = clock_.NowMs();
  t.seen_ms = now;
  t.kind = update.kind;
  t.label = kc.cls == kPerson ? std::string(kPerson) : update.label;
  // Points out of time order, or stamped far from the clock, would start
  // stays in the past or release holds early; they are not taken. Points
  // outside the picture count as outside.
  std::vector<PathPoint> pts;
  pts.reserve(update.points.size());
  int64_t latest = now;
  for (const auto& p : update.points) {
    if (p.ts_ms < t.last_ts_ms || p.ts_ms > now + kPointAheadMs || p.ts_ms < now - kPointBehindMs) continue;
    t.last_ts_ms = p.ts_ms;
    latest = std::max(latest, p.ts_ms);
    pts.push_back(p);
    if (!Sound(p) || !InPicture(p)) pts.back().x = pts.back().y = std::nanf("");
  }
  if (update.person_id != t.person) {
    t.person = update.person_id;
    t.groups = update.groups;
    if (opts_.groups_of && !t.person.empty()) {
      // A gallery that cannot answer leaves the groups the update carried.
      if (auto groups = opts_.groups_of(t.person)) t.groups = std::move(*groups);
    }
  }
  std::vector<Hit> hits;
  for (Zone* z : candidates) {
    hits.assign(z->rules.size(), Hit{});
    TrackZoneLocked(*z, kc.cls, kc.decided, update, camera_zones, t, pts, hits, now, latest);
  }
  if (update.ended) {
    if (t.held.empty()) {
      tracks_.erase(it);
    } else {
      t.ended = true;
    }
  }
}

void ZoneWatcher::TrackZoneLocked(Zone& z, std::string_view cls, bool decided, const analysis::TrackPath& update,
                                  const zones::Regions& camera_zones, WatchedTrack& t,
                                  const std::vector<PathPoint>& pts, std::vector<Hit>& hits, int64_t now_ms,
                                  int64_t latest_ms) {
  int64_t largest = 0;
  thread_local std::string key;
  auto next = t.binds.lower_bound(z.id);
  for (size_t k = 0; k < z.def.did_zones.size(); ++k) {
    const zones::Binding& binding = z.def.did_zones[k];
    if (binding.did != update.did) continue;
    // One buffer for the keys, and the next key is at or after the last
    // one found (zones and bindings come in key order): this runs for
    // every update of every camera.
    BindKey(key, z.id, k);
    while (next != t.binds.end() && next->first < key) ++next;
    if (next == t.binds.end() || next->first != key) next = t.binds.emplace_hint(next, key, Bind{});
    Bind& b = next->second;
    auto region = camera_zones.find(binding.zone_id);
    StepBind(z, binding, region == camera_zones.end() ? nullptr : region->second.get(), b, pts, hits);
    largest = std::max(largest, b.last_in_ms);
  }
  StepLines(z, cls, update.did, t, pts, hits);
  for (size_t i = 0; i < z.rules.size(); ++i) {
    // Without a hit, a hold or an open incident a rule has nothing to do.
    if (hits[i].at_ms == 0 && t.held.empty() && z.open.empty()) continue;
    if (hits[i].at_ms != 0 && hits[i].last_in_ms == 0) hits[i].last_in_ms = largest;
    ZoneRuleTrackLocked(z, z.rules[i], update.event_id, t, hits[i], largest, decided, latest_ms);
  }
  for (const auto& rule : z.rules) {
    if (rule.condition.kind == zones::kCount && Watches(rule, cls)) ZoneCountLocked(z, rule, now_ms);
  }
}

void ZoneWatcher::StepBind(const Zone& z, const zones::Binding& binding, const vision::geom::Region* region, Bind& b,
                           const std::vector<PathPoint>& pts, std::vector<Hit>& hits) {
  const int64_t min_ms = z.def.min_seconds * 1000;
  const bool has_line = binding.pts.size() == 2 && (binding.side == "left" || binding.side == "right");
  const int8_t inside_side = binding.side == "left" ? -1 : 1;
  for (const PathPoint& p : pts) {
    bool inside = vision::geom::Contains(region, p.x, p.y);
    // A point that is nowhere takes no side of the line either.
    if (has_line && Sound(p)) {
      const auto step = b.line.Step(p, Pt(binding.pts[0]), Pt(binding.pts[1]));
      const bool crossing = step.changed && step.crossed;
      if (b.line.Side() != inside_side) {
        b.by_line = false;
      } else if (crossing) {
        b.by_line = true;
      }
      inside = inside || b.by_line;
      if (crossing && inside != b.in) {
        // A crossing switches on this very point, from the first point on
        // the new side.
        b.run_start_ms = b.run > 0 ? std::min(b.run_start_ms, b.line.At()) : b.line.At();
        b.run = kSwitchCount - 1;
      }
    }
    const bool was_in = b.in;
    const bool was_long = b.long_stay;
    const int64_t was_since = b.in_since_ms;
    const int64_t was_last = b.last_in_ms;
    if (inside == b.in) {
      b.run = 0;
    } else {
      if (b.run == 0) b.run_start_ms = p.ts_ms;
      if (++b.run >= kSwitchCount) {
        b.in = inside;
        b.run = 0;
        b.in_since_ms = b.in ? b.run_start_ms : 0;
        b.long_stay = false;
      }
    }
    if (was_in && !b.in && was_long) {
      for (size_t i = 0; i < z.rules.size(); ++i) {
        if (z.rules[i].condition.kind != zones::kExit || hits[i].at_ms != 0) continue;
        hits[i] = {.at_ms = b.run_start_ms, .entered_ms = was_since, .last_in_ms = was_last};
      }
    }
    if (!b.in || !inside) continue;
    b.last_in_ms = std::max(b.last_in_ms, p.ts_ms);
    const int64_t stayed = p.ts_ms - b.in_since_ms;
    if (stayed >= min_ms) b.long_stay = true;
    for (size_t i = 0; i < z.rules.size(); ++i) {
      const auto threshold = Threshold(z.rules[i], min_ms);
      if (!threshold || hits[i].at_ms != 0 || stayed < *threshold) continue;
      hits[i] = {.at_ms = p.ts_ms, .entered_ms = b.in_since_ms, .last_in_ms = 0};
    }
  }
}

void ZoneWatcher::StepLines(const Zone& z, std::string_view cls, const std::string& did, WatchedTrack& t,
                            const std::vector<PathPoint>& pts, std::vector<Hit>& hits) {
  for (size_t i = 0; i < z.rules.size(); ++i) {
    const zones::WatchRule& rule = z.rules[i];
    if (rule.condition.kind != zones::kLineKind || rule.condition.did != did || !rule.condition.line ||
        !Watches(rule, cls)) {
      continue;
    }
    const vision::geom::Line& line = *rule.condition.line;
    analysis::LineCrossing& state = t.lines[RuleKey(z.id, rule)];
    for (const PathPoint& p : pts) {
      if (!Sound(p)) continue;
      const auto step = state.Step(p, Pt(line.a), Pt(line.b));
      if (!step.changed || !step.crossed || !line.Keeps(-state.Side(), state.Side()) || hits[i].at_ms != 0) continue;
      hits[i] = {.at_ms = state.At(), .entered_ms = state.At(), .last_in_ms = state.At()};
    }
  }
}

void ZoneWatcher::ZoneRuleTrackLocked(Zone& z, const zones::WatchRule& rule, const std::string& key, WatchedTrack& t,
                                      const Hit& hit, int64_t largest_last_in_ms, bool decided, int64_t latest_ms) {
  const std::string_view cls = ClassOf(t.kind).cls;
  if (!Watches(rule, cls)) return;
  const bool exempt = Exempt(z.def, cls, t.person, t.groups);
  auto open = z.open.find(rule.id);
  if (open != z.open.end()) {
    ZoneIncident& inc = open->second;
    auto row = inc.by_row.find(key);
    if (row != inc.by_row.end() && row->second < inc.tracks.size()) {
      zones::IncTrack& entry = inc.tracks[row->second];
      // Kept in memory until the incident's next change writes it.
      const int64_t last = ExitOrLine(rule) ? hit.at_ms : largest_last_in_ms;
      entry.last_in_ms = std::max(entry.last_in_ms, last);
      if (exempt && !entry.exempt) {
        entry.exempt = true;
        entry.person_id = t.person;
        PutIncidentLocked(inc);
        PublishIncidentLocked(inc, "update");
      }
      return;
    }
  }
  if (exempt || !z.def.enabled || !rule.enabled) {
    if (!t.held.empty()) t.held.erase(RuleKey(z.id, rule));
    return;
  }
  auto held = t.held.empty() ? t.held.end() : t.held.find(RuleKey(z.id, rule));
  // Match is asked only when something could follow from it.
  if (held == t.held.end() && hit.at_ms == 0) return;
  const zones::MatchResult m = zones::Match(z.def, rule, FactsOf(t.kind, t.label, t.person, t.groups));
  const bool has_open = open != z.open.end();
  if (held != t.held.end()) {
    Hold& h = held->second;
    if (!ExitOrLine(rule)) h.last_in_ms = std::max(h.last_in_ms, largest_last_in_ms);
    if (decided || has_open || latest_ms >= h.until_ms) {
      const Hold done = h;
      t.held.erase(held);
      if (!decided || m.matches) {
        IntrudeLocked(z, rule, key, t.did, t, done.at_ms, done.entered_ms, done.last_in_ms);
      }
    }
    return;
  }
  if (!m.matches && !m.awaits) return;
  if (rule.condition.kind == zones::kCount) return;
  if (rule.condition.kind == zones::kOccupiedAtClose && !has_open) return;
  if (!zones::RuleActive(z.def, z.rt, rule, hit.at_ms, opts_.zone)) return;
  if (m.awaits && !has_open) {
    const bool graced = (rule.objects.people && rule.objects.people->who == "unknown") || !z.def.exempt_groups.empty();
    const int64_t grace_ms = graced ? z.def.Grace() * 1000 : 0;
    if (grace_ms > 0) {
      Hold h{.zone_id = z.id,
             .rule_id = rule.id,
             .at_ms = hit.at_ms,
             .entered_ms = hit.entered_ms,
             .last_in_ms = hit.last_in_ms,
             .until_ms = hit.at_ms + grace_ms};
      if (latest_ms < h.until_ms) {
        t.held[RuleKey(z.id, rule)] = std::move(h);
        return;
      }
    }
  }
  IntrudeLocked(z, rule, key, t.did, t, hit.at_ms, hit.entered_ms, hit.last_in_ms);
}

void ZoneWatcher::ForgetStaysLocked(const std::string& zone_id) {
  const std::string prefix = zone_id + "|";
  const auto drop = [&](auto& map) {
    auto it = map.lower_bound(prefix);
    while (it != map.end() && it->first.starts_with(prefix)) it = map.erase(it);
  };
  for (auto& [key, t] : tracks_) {
    drop(t.binds);
    drop(t.lines);
  }
}

void ZoneWatcher::ForgetStalestTrackLocked() {
  // A track without holds goes first: a hold is an intrusion still to
  // decide.
  auto stalest = tracks_.end();
  for (auto it = tracks_.begin(); it != tracks_.end(); ++it) {
    if (stalest == tracks_.end()) {
      stalest = it;
      continue;
    }
    const bool held = !it->second.held.empty();
    const bool stalest_held = !stalest->second.held.empty();
    if (held != stalest_held ? !held : it->second.seen_ms < stalest->second.seen_ms) stalest = it;
  }
  if (stalest != tracks_.end()) tracks_.erase(stalest);
}

}  // namespace tavrel::worker
