#include "worker/checkin/crossings.h"

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "rules/schedule.h"
#include "worker/checkin/checkin_events.h"
#include "worker/checkin/presence.h"
#include "worker/review/track_feed.h"

namespace tavrel::worker {
namespace {

using analysis::SideRun;

bool SharesGroup(const std::vector<std::string>& person, const std::vector<std::string>& point) {
  return std::any_of(person.begin(), person.end(),
                     [&](const std::string& g) { return std::find(point.begin(), point.end(), g) != point.end(); });
}

void Add(Crossing& c, PendingCrossing x) {
  // A track nobody is named on can go back and forth for hours.
  if (c.pending.size() >= kMaxPendingCrossings) c.pending.pop_front();
  c.pending.push_back(std::move(x));
}

}  // namespace

void Crossings::Update(TrackState& st, const analysis::TrackPath& report) {
  if (report.points.empty() && st.person.empty()) return;
  const PointList points = o_.points();
  std::optional<zones::Regions> regions;  // read once, when a point needs them
  const auto camera_zones = [&]() -> const zones::Regions& {
    if (!regions) regions = o_.zones ? o_.zones(report.did) : zones::Regions{};
    return *regions;
  };
  std::optional<int64_t> window_ms;
  for (const checkin::Point& p : *points) {
    if (p.method == "door" && p.did == report.did && !p.TwoCamera()) {
      if (!window_ms) window_ms = o_.presence->options().state->Settings().door_window_seconds * 1000;
      const zones::Regions& rs = camera_zones();
      if (!rs.contains(p.zone_outside_id) || !rs.contains(p.zone_inside_id)) continue;
      Crossing& c = st.cross[p.id];
      Door(c, p, rs, report.points, *window_ms);
      HandOver(st, c, p);
      continue;
    }
    if (p.method != "zone" || !p.Watches(report.did)) continue;
    const std::string zone = p.ZoneOn(report.did);
    if (zone.empty()) continue;
    const zones::Regions& rs = camera_zones();
    const auto it = rs.find(zone);
    if (it == rs.end() || !it->second) continue;
    Crossing& c = st.cross[p.id];
    Zone(c, p, it->second, report.points);
    HandOver(st, c, p);
  }
}

void Crossings::Zone(Crossing& c, const checkin::Point& p, const vision::geom::RegionPtr& region,
                     const std::vector<vision::pipeline::PathPoint>& points) {
  for (const auto& pt : points) {
    const int8_t side = region->Contains(pt.x, pt.y) ? kInside : kOutside;
    if (c.side.Take(side, pt.ts_ms) != SideRun::Step::kChanged) continue;
    const int64_t at = c.side.At();
    if (p.direction == "any") {
      if (side == kInside && !c.seen_done) {
        c.seen_done = true;
        Add(c, {"seen", at, "zone"});
      }
      continue;
    }
    // The first side a track gets is where it was, not a crossing.
    if (c.side.Before() == 0) continue;
    if (side == kInside && (p.direction == "in" || p.direction == "both")) Add(c, {"in", at, "zone"});
    if (side == kOutside && (p.direction == "out" || p.direction == "both")) Add(c, {"out", at, "zone"});
  }
}

void Crossings::Door(Crossing& c, const checkin::Point& p, const zones::Regions& regions,
                     const std::vector<vision::pipeline::PathPoint>& points, int64_t window_ms) {
  const vision::geom::Region* inside = regions.at(p.zone_inside_id).get();
  const vision::geom::Region* outside = regions.at(p.zone_outside_id).get();
  for (const auto& pt : points) {
    // Inside first: a point in both zones is inside.
    const int8_t side = vision::geom::Contains(inside, pt.x, pt.y)    ? kInside
                        : vision::geom::Contains(outside, pt.x, pt.y) ? kOutside
                                                                      : kBetween;
    const SideRun::Step step = c.side.Take(side, pt.ts_ms);
    if (step == SideRun::Step::kStarted || step == SideRun::Step::kRunning) continue;
    if (step == SideRun::Step::kChanged) {
      const int64_t at = c.side.At();
      if (side == kInside && c.last_out_ms > 0 && at - c.last_out_ms <= window_ms) {
        c.last_out_ms = 0;
        if (p.direction != "out") Add(c, {"in", at, "door"});
      } else if (side == kOutside && c.last_in_ms > 0 && at - c.last_in_ms <= window_ms) {
        c.last_in_ms = 0;
        if (p.direction != "in") Add(c, {"out", at, "door"});
      }
    }
    if (c.side.Side() == kOutside) c.last_out_ms = pt.ts_ms;
    if (c.side.Side() == kInside) c.last_in_ms = pt.ts_ms;
  }
}

void Crossings::HandOver(TrackState& st, Crossing& c, const checkin::Point& p) {
  if (st.person.empty() || c.pending.empty()) return;
  std::deque<PendingCrossing> due;
  due.swap(c.pending);
  for (const PendingCrossing& x : due) Write(st, x, p);
}

void Crossings::Write(TrackState& st, const PendingCrossing& x, const checkin::Point& p) {
  const PresenceOptions& po = o_.presence->options();
  if (!rules::Contains(p.schedule, x.at_ms, po.zone)) return;
  if (!SharesGroup(st.groups, p.groups)) return;
  if (!st.ev) return;
  store::Event ev = *st.ev;
  ev.person_id = st.person;
  if (x.method == "door") {
    AutoResult r;
    {
      auto l = po.state->Lock();
      r = o_.presence->ApplyAuto(l, p, ev, st.person, x.kind, "door", x.at_ms);
    }
    if (r.error) {
      log::Error("check-in not written", {{"point_id", p.id}, {"kind", ErrorKind(r.error)}});
      return;
    }
    o_.presence->Announce({r.written});
    return;
  }
  // Read before the lock: a gallery read never waits under it.
  const std::string name = po.person_name ? po.person_name(st.person) : "";
  const double threshold = po.state->Settings().threshold;
  Generated g;
  {
    auto l = po.state->Lock();
    g = o_.events->Generate(l, x.kind, x.at_ms, name, threshold, p, ev);
  }
  if (g.error) {
    log::Error("check-in not written", {{"point_id", p.id}, {"kind", ErrorKind(g.error)}});
    return;
  }
  for (const auto& id : g.deleted) o_.presence->PublishCheckinDeleted(id);
  if (g.c) o_.presence->CheckinCreatedAs("", 0, {*g.c, p});
}

}  // namespace tavrel::worker
