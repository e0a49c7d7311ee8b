#include "worker/checkin/sightings.h"

#include <algorithm>
#include <map>

#include "base/ids.h"
#include "base/log.h"
#include "checkin/labels.h"
#include "rules/schedule.h"
#include "store/checkins.h"

namespace tavrel::worker {
namespace {

bool SharesGroup(const checkin::Point& p, const std::vector<std::string>& groups) {
  return std::any_of(groups.begin(), groups.end(), [&](const std::string& g) {
    return std::find(p.groups.begin(), p.groups.end(), g) != p.groups.end();
  });
}

void NotWritten(const std::string& point_id, const std::exception_ptr& error) {
  log::Error("check-in not written", {{"point_id", point_id}, {"kind", ErrorKind(error)}});
}

}  // namespace

void Sightings::Sight(const std::vector<checkin::Point>& points, const std::string& did, const store::Event* ev,
                      const std::string& person, const std::vector<std::string>& groups,
                      std::span<const int64_t> times) {
  if (person.empty() || times.empty() || ev == nullptr) return;
  // Filtered before the lock: most sightings touch no point at all.
  std::vector<const checkin::Point*> cands;
  for (const auto& p : points) {
    if (p.OnCamera(did) && SharesGroup(p, groups)) cands.push_back(&p);
  }
  if (cands.empty()) return;
  const auto [lo, hi] = std::minmax_element(times.begin(), times.end());
  const int64_t first = *lo, last = *hi;
  const PresenceOptions& po = o_.presence->options();
  const checkin::Settings settings = po.state->Settings();
  std::vector<std::optional<Written>> collected;
  {
    auto l = po.state->Lock();
    PersonDay* d = nullptr;
    try {
      d = &o_.presence->Day(l, person);
    } catch (const std::exception&) {
      return;  // logged by the load; the next sighting tries again
    }
    if (d->last_seen_ms < last) {
      d->last_seen_ms = last;
      d->point_id = cands.front()->id;
      d->last_did = did;
    }
    bool revived = false;
    if (d->state == kMaybeLeft) {
      collected.push_back(Written{.c = {}, .p = *cands.front(), .replaced = {}, .deleted = o_.presence->Revive(l, *d)});
      revived = true;
    }
    if (d->state == kAbsent) collected.push_back(Session(l, *d, cands, did, *ev, person, first, last, settings));
    for (const checkin::Point* p : cands) {
      if (p->method == "door" && p->TwoCamera()) {
        collected.push_back(CamDoorSight(l, *d, did, *ev, person, *p, times, settings));
      }
    }
    if (revived || po.clock->NowMs() - d->flushed_ms >= kSightFlushMs) o_.presence->Save(l, *d);
  }
  o_.presence->Announce(collected);
}

std::optional<Written> Sightings::Session(const CheckinState::Locked& l, PersonDay& d,
                                          const std::vector<const checkin::Point*>& cands, const std::string& did,
                                          const store::Event& ev, const std::string& person, int64_t first,
                                          int64_t last, const checkin::Settings& settings) {
  const base::Zone& zone = o_.presence->options().zone;
  for (const checkin::Point* p : cands) {
    // Door cameras do not count: a door checks in by crossing.
    if (p->method != "presence" || !p->Watches(did) || !rules::Contains(p->schedule, first, zone)) continue;
    const bool fresh = d.cand_first_ms == 0 || d.cand_point != p->id || first - d.cand_last_ms > kCandidateGapMs ||
                       last < d.cand_first_ms - kCandidateGapMs;
    if (fresh) {
      d.cand_first_ms = first;
      d.cand_last_ms = last;
      d.cand_point = p->id;
      d.cand_ev = ev;
      d.cand_done = false;
    } else {
      // An earlier batch arriving late extends the candidate backwards.
      if (first < d.cand_first_ms) {
        d.cand_first_ms = first;
        d.cand_ev = ev;
      }
      d.cand_last_ms = std::max(d.cand_last_ms, last);
    }
    if (d.cand_done || d.cand_last_ms - d.cand_first_ms < settings.min_dwell_seconds * 1000) return std::nullopt;
    d.cand_done = true;
    // The session's in carries the time of its first sighting.
    const store::Event cand_ev = d.cand_ev ? *d.cand_ev : ev;
    AutoResult r = o_.presence->ApplyAuto(l, *p, cand_ev, person, "in", "presence", d.cand_first_ms);
    if (r.error) NotWritten(p->id, r.error);
    return std::move(r.written);
  }
  return std::nullopt;
}

std::optional<Written> Sightings::CamDoorSight(const CheckinState::Locked& l, PersonDay& d, const std::string& did,
                                               const store::Event& ev, const std::string& person,
                                               const checkin::Point& p, std::span<const int64_t> times,
                                               const checkin::Settings& settings) {
  if (times.empty()) return std::nullopt;
  const std::string side = did == p.outside_did ? "outside" : "inside";
  CamDoor& door = d.doors[p.id];
  const auto [lo, hi] = std::minmax_element(times.begin(), times.end());
  if (door.run_role != side) {
    door.run_role = side;
    door.run = 0;
    door.run_start_ms = *lo;
  }
  door.run += static_cast<int64_t>(times.size());
  int64_t prev = 0;
  if (auto it = door.last_at_ms.find(door.side); !door.side.empty() && it != door.last_at_ms.end()) prev = it->second;
  int64_t& seen_here = door.last_at_ms[side];
  seen_here = std::max(seen_here, *hi);
  if (door.run < kDoorRun || door.side == side) return std::nullopt;
  const bool first_side = door.side.empty();
  door.side = side;
  // The first side confirmed after a start is where they are, not a crossing.
  if (first_side) return std::nullopt;
  if (door.run_start_ms - prev > settings.door_window_seconds * 1000) return std::nullopt;
  const std::string kind = side == "outside" ? "out" : "in";
  if (!p.Takes(kind)) return std::nullopt;
  if (!rules::Contains(p.schedule, door.run_start_ms, o_.presence->options().zone)) return std::nullopt;
  AutoResult r = o_.presence->ApplyAuto(l, p, ev, person, kind, "door", door.run_start_ms);
  if (r.error) {
    NotWritten(p.id, r.error);
    return std::nullopt;
  }
  return std::move(r.written);
}

void Sightings::Tick() {
  std::vector<checkin::Point> points;
  try {
    points = o_.points();
  } catch (const std::exception&) {
    return;  // the next tick tries again
  }
  const PresenceOptions& po = o_.presence->options();
  store::Store& s = *po.store;
  const checkin::Settings settings = po.state->Settings();
  const int64_t now = po.clock->NowMs();
  std::map<std::string, const checkin::Point*> by_id;
  for (const auto& p : points) by_id.emplace(p.id, &p);
  std::vector<FinalCheckin> provisional;
  std::vector<std::pair<store::Checkin, const checkin::Point*>> finalised;
  {
    auto l = po.state->Lock();
    CheckinState::People* people = nullptr;
    try {
      people = &o_.presence->Records(l);
    } catch (const std::exception&) {
      return;  // logged by the load; tried again at the next tick
    }
    for (auto& [key, d] : *people) {
      const int64_t seen = std::max(d.last_seen_ms, d.since_ms);
      const int64_t unseen = now - seen;
      if (d.state == kPresent && unseen >= kUnseenMs) {
        const std::vector<std::string> groups = o_.groups_of ? o_.groups_of(key) : std::vector<std::string>{};
        const checkin::Point* covering = nullptr;
        for (const auto& p : points) {
          if (p.method == "presence" && SharesGroup(p, groups)) {
            covering = &p;
            break;
          }
        }
        // Without a presence point the session ends only by an out.
        if (covering == nullptr) continue;
        const auto named = by_id.find(d.point_id);
        const checkin::Point& p = named != by_id.end() ? *named->second : *covering;
        const std::string id = base::NewId("chk_");
        const auto in = ReadCheckin(s, d.in_id);
        store::Checkin c{
            .id = id,
            .person_id = key,
            .person_key = key,
            .person_name = po.state->Seal(checkin::kLabelCheckinName, id, po.person_name ? po.person_name(key) : ""),
            .point_id = p.id,
            .kind = "out",
            .at_ms = seen,
            .confidence = in ? in->confidence : std::nullopt,
            .masked = in ? in->masked : false,
            .event_id = in ? in->event_id : "",
            .source = "auto",
            .edited_by = "",
            .method = "presence",
            .provisional = true,
            .did = p.OnCamera(d.last_did) ? d.last_did : ""};
        try {
          store::PutCheckin(s, c);
        } catch (const std::exception& e) {
          log::Error("check-in not written", {{"kind", KindOf(e)}});
          continue;
        }
        d.state = kMaybeLeft;
        d.since_ms = seen;
        d.out_id = id;
        o_.presence->Save(l, d);
        provisional.push_back({std::move(c), p});
      } else if (d.state == kMaybeLeft && unseen >= settings.absent_minutes * 60'000) {
        d.state = kAbsent;
        d.since_ms = seen;
        d.cand_first_ms = 0;
        if (auto out = ReadCheckin(s, d.out_id); out && out->provisional) {
          out->provisional = false;
          bool stored = false;
          try {
            store::PutCheckin(s, *out);
            stored = true;
            o_.presence->RecomputeDays(l, key, {out->at_ms});
          } catch (const std::exception& e) {
            log::Warn(stored ? "check-in days not recomputed" : "departure not made final", {{"kind", KindOf(e)}});
          }
          if (stored) {
            const auto named = by_id.find(out->point_id);
            finalised.emplace_back(*out, named != by_id.end() ? named->second : nullptr);
          }
        }
        o_.presence->Save(l, d);
      }
    }
  }
  for (const auto& f : provisional) o_.presence->PublishCheckin(f.c, "new");
  for (const auto& [c, p] : finalised) {
    o_.presence->PublishCheckin(c, "update");
    // The follow-ups of a final departure run once, now that it is final.
    if (p != nullptr) o_.presence->CheckinCreatedAs("", now, {c, *p});
  }
}

}  // namespace tavrel::worker
