#include "worker/harvest/walks.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "base/json.h"
#include "base/round.h"
#include "vision/pose/orientation.h"
#include "vision/skeleton/geometry.h"
#include "vision/xcam/gait.h"
#include "worker/frames/harvest_yield.h"

namespace tavrel::worker {
namespace {

bool WalkCand(const FrameCand& c) {
  return c.clean && !c.m.snapshot && c.m.read.valid && c.m.read.legs && c.m.read.upright;
}

// The run lasts long enough and the person crossed half a box width.
bool Qualifies(const std::vector<const FrameCand*>& run) {
  const FrameCand& a = *run.front();
  const FrameCand& b = *run.back();
  if (b.ts - a.ts < kWalkRunMs) return false;
  const double moved = std::hypot(double(a.m.frame_w) * (b.px - a.px), double(a.m.frame_h) * (b.py - a.py));
  return moved >= (double(a.m.box[2]) - a.m.box[0]) / 2;
}

float F32(const json::Json& v, std::string_view what) {
  const float f = static_cast<float>(json::AsDouble(v, what));
  if (!std::isfinite(f)) throw json::DecodeError("json: " + std::string(what) + " is not a finite number");
  return f;
}

}  // namespace

std::optional<WalkSpan> FindWalkSpan(std::span<const FrameCand> cands) {
  std::vector<const FrameCand*> kept;
  for (const auto& c : cands)
    if (WalkCand(c)) kept.push_back(&c);
  std::stable_sort(kept.begin(), kept.end(), [](const FrameCand* a, const FrameCand* b) { return a->ts < b->ts; });
  std::optional<std::pair<int64_t, int64_t>> best;
  std::vector<const FrameCand*> run;
  const auto close_run = [&] {
    if (run.empty() || !Qualifies(run)) return;
    const int64_t first = run.front()->ts, last = run.back()->ts;
    if (!best || last - first > best->second - best->first) best = {first, last};
  };
  for (const FrameCand* c : kept) {
    if (!run.empty() && c->ts - run.back()->ts > kWalkGapMs) {
      close_run();
      run.clear();
    }
    run.push_back(c);
  }
  close_run();
  if (!best) return std::nullopt;
  if (best->second - best->first <= kWalkSpanMs) return WalkSpan{best->first, best->second};
  const int64_t c = (best->first + best->second) / 2;
  return WalkSpan{c - kWalkSpanMs / 2, c + kWalkSpanMs / 2};
}

std::optional<Walk> ReadWalk(const WalkReader& r, const base::Deadline& ctx, const PersonTrack& track,
                             std::span<const ClipPart> parts, WalkSpan span, base::Millis& waited) {
  Walk walk{.fps = kWalkFps, .frames = {}};
  for (const auto& part : parts) {
    const int64_t from = std::max(span.from_ms, part.start_ms);
    const int64_t to = std::min(span.to_ms, part.end_ms);
    if (from >= to || !part.frames) continue;
    const auto step = [&](int64_t t, const img::RGB& pic) {
      const int64_t arrived = r.clock->NowMs();
      if (!HarvestYield(*r.clock, ctx, waited, r.degrade_level)) return false;
      const auto box = BoxAtPath(track.path, t);
      if (!box) return true;
      const img::Rect px = PxBox(*box, pic.w(), pic.h());
      vision::pose::Keypoints kps;
      try {
        kps = r.pose(pic, px);
      } catch (const std::exception&) {
        return true;
      }
      std::vector<skeleton::Point> points;
      points.reserve(kps.size());
      for (const auto& k : kps) points.push_back({k.x, k.y, k.score});
      WalkFrame f;
      f.ts_ms = t;
      f.kp = skeleton::Normalize(points, px.x0, px.y0, px.x1, px.y1);
      const float w = float(pic.w()), h = float(pic.h());
      f.box = {skeleton::Round3(px.x0 / w), skeleton::Round3(px.y0 / h), skeleton::Round3(px.x1 / w),
               skeleton::Round3(px.y1 / h)};
      const auto o = vision::pose::BodyOrientationFace(&kps, vision::pose::FaceHint::kUnknown, {});
      if (o.valid) f.yaw = base::RoundTo(o.yaw, 10);
      walk.frames.push_back(std::move(f));
      const base::Millis left = r.pace - base::Millis(r.clock->NowMs() - arrived);
      if (left > base::Millis(0)) r.clock->SleepFor(left, ctx.stop());
      return true;
    };
    try {
      part.frames(ctx, from, to, step, kWalkFps);
    } catch (const std::exception&) {
      // What was read stays; the check below judges it.
    }
  }
  if (walk.frames.size() < kWalkMinFrames || walk.frames.back().ts_ms - walk.frames.front().ts_ms < kWalkMinMs)
    return std::nullopt;
  return walk;
}

std::vector<float> GaitOf(std::span<const WalkFrame> frames, double w, double h) {
  std::vector<xcam::PoseFrame> poses;
  poses.reserve(frames.size());
  for (const auto& f : frames) {
    xcam::PoseFrame p;
    p.t = std::chrono::milliseconds(f.ts_ms - frames.front().ts_ms);
    for (const auto& k : f.kp) p.kp.push_back({k.x, k.y, k.score});
    p.box_w = float((f.box.x1 - f.box.x0) * w);
    p.box_h = float((f.box.y1 - f.box.y0) * h);
    poses.push_back(std::move(p));
  }
  return xcam::Gait(poses);
}

json::OrderedJson WalkJson(const Walk& w) {
  json::OrderedJson frames = json::OrderedJson::array();
  for (const auto& f : w.frames) {
    json::OrderedJson kp = json::OrderedJson::array();
    for (const auto& k : f.kp) kp.push_back({json::Float32(k.x), json::Float32(k.y), json::Float32(k.score)});
    json::OrderedJson o = {{"ts", f.ts_ms},
                           {"box",
                            {{"x0", json::Float32(f.box.x0)},
                             {"y0", json::Float32(f.box.y0)},
                             {"x1", json::Float32(f.box.x1)},
                             {"y1", json::Float32(f.box.y1)}}},
                           {"kp", std::move(kp)}};
    if (f.yaw) o["yaw"] = json::Float32(*f.yaw);
    frames.push_back(std::move(o));
  }
  return {{"fps", json::Float32(w.fps)}, {"frames", std::move(frames)}};
}

std::optional<Walk> ParseWalk(const json::Json& v) {
  try {
    if (!v.is_object()) return std::nullopt;
    Walk w;
    w.fps = F32(v.at("fps"), "fps");
    const auto& frames = v.at("frames");
    if (!frames.is_array()) return std::nullopt;
    for (const auto& jf : frames) {
      if (!jf.is_object()) return std::nullopt;
      WalkFrame f;
      f.ts_ms = json::AsInt64(jf.at("ts"), "ts");
      const auto& b = jf.at("box");
      if (!b.is_object() || b.size() != 4) return std::nullopt;
      f.box = {F32(b.at("x0"), "x0"), F32(b.at("y0"), "y0"), F32(b.at("x1"), "x1"), F32(b.at("y1"), "y1")};
      const auto& kp = jf.at("kp");
      if (!kp.is_array() || kp.size() != vision::pose::kKeypointCount) return std::nullopt;
      for (const auto& p : kp) {
        if (!p.is_array() || p.size() != 3) return std::nullopt;
        f.kp.push_back({F32(p[0], "kp"), F32(p[1], "kp"), F32(p[2], "kp")});
      }
      if (jf.contains("yaw")) f.yaw = F32(jf.at("yaw"), "yaw");
      w.frames.push_back(std::move(f));
    }
    return w;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tavrel::worker
