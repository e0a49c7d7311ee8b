// The status of a guided session: what base builds for every frame and
// tick, the distance level, and its JSON.
#include <algorithm>
#include <array>
#include <cmath>

#include "base/json.h"
#include "base/round.h"
#include "vision/guided/coverage.h"

namespace tavrel::guided {

namespace {

// The facing word of the orientation as a word of a constant table.
std::string_view FacingOf(const std::string& w) {
  static constexpr std::array<std::string_view, 8> kWords = {"front", "front_left", "left",  "back_left",
                                                             "back",  "back_right", "right", "front_right"};
  auto it = std::find(kWords.begin(), kWords.end(), w);
  return it == kWords.end() ? std::string_view{} : *it;
}

}  // namespace

std::pair<std::string_view, float> DistanceOf(const FrameObs& obs) {
  float level;
  if (obs.face) {
    const float e = obs.face->eye_distance;
    if (e < 28) {
      level = e * 0.25f / 28;
    } else if (e < 40) {
      level = 0.25f + (e - 28) * 0.25f / 12;
    } else if (e <= 90) {
      level = 0.5f;
    } else {
      level = 0.5f + std::min(1.0f, (e - 90) / 50) * 0.5f;
    }
  } else {
    const float h = obs.box.H(), p = obs.box_px;
    if (h < 0.2f || p < 200) {
      level = std::min(h / 0.2f, p / 200) * 0.25f;
    } else if (obs.box.y0 < 0.01f && h > 0.98f) {
      level = 1;
    } else {
      level = 0.5f;
    }
  }
  // The word from the level as computed, so that it agrees with the
  // engine's own far limit of 28 px.
  const float rounded = base::RoundTo(level, 100);
  if (level < 0.25f) return {"too_far", rounded};
  if (level >= 1) return {"too_close", rounded};
  return {"good", rounded};
}

void Coverage::BucketStatuses(std::vector<BucketStatus>& out) const {
  out.clear();
  for (size_t i = 0; i < kSteps.size(); ++i) {
    if (!configured_[i]) continue;
    const StepDef& row = kSteps[i];
    BucketStatus b;
    b.key = row.key;
    b.type = row.type;
    b.need = row.need;
    b.count = std::min(row.need, Count(i));
    b.done = b.count >= row.need;
    b.essential = row.essential;
    b.extra = row.extra;
    b.skipped = st_.skipped[i] && b.count < row.need;
    out.push_back(b);
  }
}

void Coverage::Base(const FrameObs& obs, const std::vector<Seen>* seen) {
  CoverageStatus& s = status_;
  s.state = s.reason = s.took = s.distance = s.facing = s.target = {};
  s.blocked = false;
  s.distance_level.reset();
  s.face_px.reset();
  s.box.reset();
  s.yaw.reset();
  s.pitch.reset();
  s.body_yaw.reset();
  s.guide = Guide();
  s.cue = Cue();
  BucketStatuses(s.buckets);
  s.elapsed_ms = st_.now - st_.start;
  s.limit_ms = cfg_.time_limit_ms;
  s.trusted = st_.trusted;

  int count = 0, need = 0;
  for (const BucketStatus& b : s.buckets) {
    if (b.skipped) continue;
    count += b.count;
    need += b.need;
  }
  s.progress = need == 0 ? 1.0f : base::RoundTo(float(count) / float(need), 100);
  s.types.clear();
  for (std::string_view type : kTypeOrder) {
    TypeStatus t;
    t.type = type;
    bool any = false;
    for (const BucketStatus& b : s.buckets) {
      if (b.type != type) continue;
      any = true;
      if (b.skipped) continue;
      t.count += b.count;
      t.need += b.need;
    }
    if (!any) continue;
    t.done = t.count >= t.need;
    s.types.push_back(t);
  }
  s.can_finish = HasCapture();
  s.essentials = Ready();
  const bool out_of_time = st_.now - st_.start >= cfg_.time_limit_ms;
  if (st_.done) {
    s.state = s.guide = s.cue = "done";
    s.progress = 1;
  } else if (out_of_time) {
    s.state = "time_up";
  }
  s.offer_finish = s.essentials && (st_.now - st_.start >= cfg_.offer_after_ms || s.state == "time_up");

  PeopleInView(obs, seen);
  s.target = TargetState(st_.now);
  s.target_track = fol_.active && s.target != "lost" && s.target != "searching" ? fol_.track : 0;

  if (obs.seen && !obs.target) return;
  if (obs.persons > 0) {
    s.box = obs.box;
    auto [word, level] = DistanceOf(obs);
    s.distance = word;
    s.distance_level = level;
  }
  if (obs.face) {
    s.yaw = base::RoundTo(obs.face->yaw, 10);
    s.pitch = base::RoundTo(obs.face->pitch, 10);
    s.face_px = base::RoundTo(obs.face->eye_distance, 10);
  }
  if (obs.pose) {
    const vision::pose::Orientation o = OrientationOf(obs);
    if (o.valid) {
      s.facing = FacingOf(o.facing);
      s.body_yaw = base::RoundTo(o.yaw, 10);
    }
  }
}

json::OrderedJson StatusJson(const CoverageStatus& s) {
  using json::Float32;
  using J = json::OrderedJson;
  auto box = [](const img::Rect& b) {
    return J{{"x0", Float32(b.x0)}, {"y0", Float32(b.y0)}, {"x1", Float32(b.x1)}, {"y1", Float32(b.y1)}};
  };
  J j;
  j["state"] = s.state;
  j["guide"] = s.guide;
  if (!s.cue.empty()) j["cue"] = s.cue;
  if (!s.reason.empty()) j["reason"] = s.reason;
  if (s.blocked) j["blocked"] = true;
  if (!s.took.empty()) j["took"] = s.took;
  if (!s.distance.empty()) j["distance"] = s.distance;
  if (s.distance_level) j["distance_level"] = Float32(*s.distance_level);
  if (s.face_px) j["face_px"] = Float32(*s.face_px);
  if (s.box) j["box"] = box(*s.box);
  if (s.yaw) j["yaw"] = Float32(*s.yaw);
  if (s.pitch) j["pitch"] = Float32(*s.pitch);
  if (s.body_yaw) j["body_yaw"] = Float32(*s.body_yaw);
  if (!s.facing.empty()) j["facing"] = s.facing;
  J buckets = J::array();
  for (const BucketStatus& b : s.buckets) {
    J e{{"key", b.key},   {"type", b.type}, {"count", b.count},
        {"need", b.need}, {"done", b.done}, {"essential", b.essential}};
    if (b.extra) e["extra"] = true;
    if (b.skipped) e["skipped"] = true;
    buckets.push_back(std::move(e));
  }
  j["buckets"] = std::move(buckets);
  J types = J::array();
  for (const TypeStatus& t : s.types) {
    types.push_back(J{{"type", t.type}, {"count", t.count}, {"need", t.need}, {"done", t.done}});
  }
  j["types"] = std::move(types);
  j["progress"] = Float32(s.progress);
  j["can_finish"] = s.can_finish;
  j["essentials"] = s.essentials;
  j["offer_finish"] = s.offer_finish;
  j["elapsed_ms"] = s.elapsed_ms;
  j["limit_ms"] = s.limit_ms;
  if (s.trusted) j["trusted"] = true;
  J people = J::array();
  for (const PersonInView& p : s.people) {
    J e{{"track_id", p.track_id}, {"box", box(p.box)}};
    if (p.target) e["target"] = true;
    if (!p.person_id.empty()) e["person_id"] = p.person_id;
    people.push_back(std::move(e));
  }
  j["people"] = std::move(people);
  if (s.target_track != 0) j["target_track"] = s.target_track;
  if (!s.target.empty()) j["target"] = s.target;
  return j;
}

}  // namespace tavrel::guided
