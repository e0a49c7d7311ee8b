#include "worker/checkin/gestures.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "rules/match.h"
#include "rules/schedule.h"

namespace tavrel::worker {
namespace {

bool SharesGroup(const std::vector<std::string>& person, const std::vector<std::string>& point) {
  for (const auto& g : person) {
    for (const auto& q : point) {
      if (g == q) return true;
    }
  }
  return false;
}

bool Finite(float x, float y) { return std::isfinite(x) && std::isfinite(y); }

}  // namespace

void GestureSnap::Index() {
  by_camera.clear();
  for (const GesturePoint& gp : points) {
    const auto add = [&](const std::string& did) {
      const auto it = gp.zones.find(did);
      by_camera[did].push_back(
          {.gp = &gp, .anywhere = it == gp.zones.end(), .region = it == gp.zones.end() ? nullptr : it->second.get()});
    };
    if (gp.p.cameras.empty()) add(gp.p.did);
    for (const std::string& did : gp.p.cameras) add(did);
  }
}

std::pair<bool, std::string> Gestures::Available(const checkin::Point& p) const {
  if (p.gesture != "toggle") return {false, "gesture_off"};
  if (o_.pose_why) {
    std::string why = o_.pose_why();
    if (!why.empty()) return {false, why};
  }
  if (DegradeLevel() < 2) return {true, ""};
  return {false, "load_shedding"};
}

json::OrderedJson Gestures::Detail(const std::string& reason) const {
  json::OrderedJson j = {{"code", reason}};
  if (reason != "load_shedding") return j;
  const GestureLoad load = o_.load ? o_.load() : GestureLoad{};
  j["level"] = DegradeLevel();
  j["hd_watching"] = load.hd_watching;
  j["viewers"] = load.viewers;
  j["hd_decoding"] = load.hd_decoding;
  j["cameras_analysed"] = load.cameras_analysed;
  return j;
}

std::shared_ptr<const GestureSnap> Gestures::Snapshot() {
  std::shared_ptr<const GestureSnap> snap = snap_.load();
  const int64_t now = o_.presence->options().clock->NowMs();
  const bool stale = !snap || now - snap->at_ms > kGestureSnapForMs || now < snap->at_ms;
  if (stale && o_.spawn && !refresh_.exchange(true)) {
    try {
      o_.spawn([this](std::stop_token) {
        try {
          Refresh();
        } catch (const std::exception& e) {
          log::Warn("gesture points not refreshed", {{"kind", KindOf(e)}});
        }
        refresh_ = false;
      });
    } catch (const std::exception&) {
      refresh_ = false;  // no thread now; the next query tries again
    }
  }
  return snap;
}

void Gestures::Refresh() {
  auto snap = std::make_shared<GestureSnap>();
  snap->at_ms = o_.presence->options().clock->NowMs();
  snap->settings = o_.presence->options().state->Settings();
  std::vector<checkin::Point> points;
  try {
    points = o_.load_points();
  } catch (const std::exception&) {
    points.clear();  // nobody is watched from an unreadable table
  }
  for (checkin::Point& p : points) {
    if (p.gesture != "toggle") continue;
    GesturePoint gp;
    std::vector<std::string> cameras = p.cameras.empty() ? std::vector<std::string>{p.did} : p.cameras;
    for (const std::string& did : cameras) {
      const std::string zone = p.GestureZoneOn(did);
      if (zone.empty()) continue;
      std::optional<vision::geom::RegionPtr> region;
      if (o_.tracking_zone) region = o_.tracking_zone(did, zone);
      gp.zones[did] = region ? *region : nullptr;
    }
    gp.p = std::move(p);
    snap->points.push_back(std::move(gp));
  }
  if (o_.checkin_rules) {
    for (const rules::Rule& r : o_.checkin_rules()) {
      if (r.trigger.kind == "checkin.gesture_unrecognized") snap->unknown = true;
    }
  }
  snap->Index();
  snap_.store(std::move(snap));
}

vision::pipeline::GesturePlan Gestures::Query(const std::string& did, const vision::pipeline::GestureQuery& q) {
  const std::shared_ptr<const GestureSnap> snap = Snapshot();
  if (!snap || DegradeLevel() >= 2 || !Finite(q.foot_x, q.foot_y)) return {};
  const auto it = snap->by_camera.find(did);
  if (it == snap->by_camera.end()) return {};
  for (const GestureSnap::Watch& w : it->second) {
    // Both must hold; the group test is the cheaper one.
    if (!snap->unknown && !(q.identified && SharesGroup(q.groups, w.gp->p.groups))) continue;
    if (!w.anywhere && !vision::geom::Contains(w.region, q.foot_x, q.foot_y)) continue;
    return {.want = true, .hold = std::chrono::milliseconds(snap->settings.gesture_hold_ms)};
  }
  return {};
}

void Gestures::OnGesture(const analysis::GestureEvent& g) {
  std::call_once(once_, [this] {
    if (!o_.spawn) return;
    o_.spawn([this](std::stop_token stop) {
      while (auto g = queue_.Pop(stop)) {
        // One gesture's failure never ends the task, or gestures would stop.
        try {
          Checkin(*g);
        } catch (const std::exception& e) {
          log::Error("gesture not handled", {{"kind", KindOf(e)}});
        }
      }
    });
  });
  if (!queue_.TryPush(g)) log::Warn("gesture dropped: queue full");
}

bool Gestures::InGestureZone(const checkin::Point& p, const std::string& did, float x, float y) const {
  const std::string zone = p.GestureZoneOn(did);
  if (zone.empty()) return true;
  const auto region = o_.tracking_zone ? o_.tracking_zone(did, zone) : std::nullopt;
  return region && vision::geom::Contains(region->get(), x, y);
}

void Gestures::Checkin(const analysis::GestureEvent& g) {
  if (DegradeLevel() >= 2) return;
  // A foot point that is not a number stands nowhere.
  if (!Finite(g.foot_x, g.foot_y)) return;
  const PresenceOptions& po = o_.presence->options();
  std::vector<checkin::Point> points;
  try {
    points = o_.load_points();
  } catch (const std::exception&) {
    return;
  }
  const checkin::Settings settings = po.state->Settings();
  std::vector<checkin::Point> matching;
  for (checkin::Point& p : points) {
    if (p.gesture != "toggle" || !p.Watches(g.did) || !rules::Contains(p.schedule, g.at_ms, po.zone)) continue;
    if (!InGestureZone(p, g.did, g.foot_x, g.foot_y)) continue;
    matching.push_back(std::move(p));
  }
  if (matching.empty()) return;
  const checkin::Point* chosen = nullptr;
  if (!g.person_id.empty()) {
    for (const auto& p : matching) {
      if (SharesGroup(g.groups, p.groups)) {
        chosen = &p;
        break;
      }
    }
  }
  if (chosen == nullptr) {
    Unrecognized(matching, g);
    return;
  }
  {
    // Stamped before the write: a refused or failed one cools down too.
    std::lock_guard lock(mu_);
    const auto it = last_.find(g.person_id);
    if (it != last_.end() && std::llabs(g.at_ms - it->second) < settings.gesture_cooldown_seconds * 1000) return;
    last_[g.person_id] = g.at_ms;
  }
  store::Event ev{.id = g.event_id,
                  .did = g.did,
                  .person_id = g.person_id,
                  .group_ids = g.groups,
                  .confidence = g.confidence,
                  .masked = g.masked};
  if (!g.event_id.empty() && o_.identified) {
    if (auto row = o_.identified(g.event_id); row && row->person_id == g.person_id) ev = *row;
  }
  AutoResult r;
  {
    auto l = po.state->Lock();
    try {
      PersonDay& d = o_.presence->Day(l, g.person_id);
      const bool in = d.state == kAbsent || o_.presence->Replaceable(l, d.in_id, "gesture", g.at_ms).has_value();
      r = o_.presence->ApplyAuto(l, *chosen, ev, g.person_id, in ? "in" : "out", "gesture", g.at_ms);
    } catch (...) {
      r.error = std::current_exception();
    }
  }
  if (r.error) {
    log::Error("check-in not written", {{"point_id", chosen->id}, {"kind", ErrorKind(r.error)}});
    return;
  }
  o_.presence->Announce({r.written});
}

void Gestures::Unrecognized(const std::vector<checkin::Point>& matching, const analysis::GestureEvent& g) {
  const std::string key = g.did + "/" + std::to_string(g.track_id);
  {
    std::lock_guard lock(mu_);
    std::erase_if(tracks_, [&](const auto& e) { return e.second < g.at_ms - kUnrecognisedOnceMs; });
    if (tracks_.contains(key)) return;
    if (tracks_.size() >= kMaxGestureTracks) {
      tracks_.erase(std::min_element(tracks_.begin(), tracks_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
    tracks_.emplace(key, g.at_ms);
  }
  if (!o_.checkin_rules || !o_.fire) return;
  const PresenceOptions& po = o_.presence->options();
  const int64_t now = po.clock->NowMs();
  const std::string event_id = g.event_id.empty() ? "evt_gesture_" + std::to_string(g.at_ms) : g.event_id;
  for (const rules::Rule& rule : o_.checkin_rules()) {
    if (rule.trigger.kind != "checkin.gesture_unrecognized") continue;
    if (!rules::Due(rule, g.at_ms, po.zone, rule.last_fired * 1000)) continue;
    if (!rule.cameras.empty() && std::find(rule.cameras.begin(), rule.cameras.end(), g.did) == rule.cameras.end())
      continue;
    const auto& ids = rule.trigger.point_ids;
    const auto point = std::find_if(matching.begin(), matching.end(), [&](const checkin::Point& p) {
      return ids.empty() || std::find(ids.begin(), ids.end(), p.id) != ids.end();
    });
    if (point == matching.end()) continue;
    std::string camera = o_.camera_name ? o_.camera_name(g.did) : "";
    // Nobody: no person, name or groups.
    rules::Occurrence o;
    o.kind = "checkin.gesture_unrecognized";
    o.method = "gesture";
    o.event_id = event_id;
    o.did = g.did;
    o.camera = camera.empty() ? g.did : camera;
    o.time_ms = g.at_ms;
    o.point_id = point->id;
    o.point = point->name;
    o.confidence = g.confidence;
    o_.fire(rule, event_id, now, o);
  }
}

}  // namespace tavrel::worker
