// Teaching the look service from tagged tracks: the cross-camera track,
// the samples of its harvested frames and the gait of its walk.
#include <algorithm>

#include "store/training.h"
#include "vision/img/still.h"
#include "vision/xcam/shape.h"
#include "worker/harvest/walks.h"
#include "worker/people/skeleton_record.h"
#include "worker/tags/tags.h"

namespace tavrel::worker {
namespace {

constexpr int64_t kNsPerMs = 1'000'000;

xcam::Track LookTrack(const PersonTrack& t) {
  xcam::Track out;
  out.id = t.track_id;
  out.camera = t.did;
  out.start_ns = t.start_ms * kNsPerMs;
  out.end_ns = t.end_ms * kNsPerMs;
  if (!t.path.empty()) {
    // Where the feet were: the bottom centre of the first and last box.
    const NormBox& a = t.path.front().box;
    const NormBox& b = t.path.back().box;
    out.entry = {float(a.x + a.w / 2), float(a.y + a.h)};
    out.exit = {float(b.x + b.w / 2), float(b.y + b.h)};
    out.has_entry = out.has_exit = true;
  }
  return out;
}

}  // namespace

std::pair<xcam::Sample, bool> FrameLook(store::Store& s, const std::optional<look::Describer>& pair,
                                        const std::string& event_id, const HarvestFrame& f) {
  const FrameMeta& m = f.m;
  // Another person beside this one would teach the wrong look.
  if (m.reason == "other_person_close") return {xcam::Sample{}, false};
  xcam::Sample out;
  out.at_ns = f.ts_ms * kNsPerMs;
  out.facing = std::string(FacingGroup(m.facing));
  const float bx0 = m.box[0] - m.crop[0], by0 = m.box[1] - m.crop[1];
  const float bx1 = m.box[2] - m.crop[0], by1 = m.box[3] - m.crop[1];
  const float bw = bx1 - bx0, bh = by1 - by0;
  out.box_h = bh;
  out.gray = m.sat < kInfraredSat;
  out.view = m.view;
  out.elev = m.elev;
  out.scene = m.scene;
  out.shoulder_torso = m.read.shoulder_torso;
  if (m.kp.size() == 17) {
    std::vector<xcam::KP> kps;
    for (const auto& k : m.kp)
      kps.push_back({(k.x - bx0) / std::max(bw, 1.f), (k.y - by0) / std::max(bh, 1.f), k.score});
    out.shape = xcam::ShapeOf(kps, out.facing, true, bw, bh);
  }
  if (pair) {
    try {
      const store::EventFrame stored = store::GetEventFrame(s, event_id, f.id);
      if (auto pic = img::FromImage(stored.jpeg, kMaxCropPixels)) {
        const look::Look l = pair->Describe(*pic, out.at_ns, {bx0, by0, bx1, by1});
        // A failed description leaves these empty.
        out.deep = l.sample.deep;
        out.colour = l.sample.colour;
        if (out.shape.empty()) out.shape = l.sample.shape;
      }
    } catch (const std::exception&) {
      // A missing crop leaves the sample as the frame's reading made it.
    }
  }
  const bool usable = !out.deep.empty() || !out.colour.empty() || !out.shape.empty();
  return {std::move(out), usable};
}

void Tags::TeachLook(const PersonTrack& t, const std::vector<HarvestFrame>& frames, const HarvestView* view,
                     const store::TrackLabel& record) {
  if (!o_.look_on || !o_.look_tagged || !o_.look_on()) return;
  const xcam::Track track = LookTrack(t);
  const bool person = record.verdict == "person";
  std::vector<float> gait;
  if (view != nullptr && person && !frames.empty()) {
    if (auto it = view->walks.find(t.track_id); it != view->walks.end())
      gait = GaitOf(it->second.frames, double(frames.front().m.frame_w), double(frames.front().m.frame_h));
  }
  std::vector<HarvestFrame> list = frames;
  if (view != nullptr && person && (!record.frame_ids || !record.frame_ids->empty())) {
    if (auto it = view->tracks.find(t.track_id); it != view->tracks.end()) {
      for (const auto& f : it->second) {
        if (list.size() >= kTeachFrames) break;
        const bool listed = std::any_of(list.begin(), list.end(), [&](const HarvestFrame& h) { return h.id == f.id; });
        if (f.m.reason == "too_small" && !listed) list.push_back(f);
      }
    }
  }
  StartTask([this, list = std::move(list), gait = std::move(gait), record, track, person](std::stop_token) {
    std::vector<xcam::Sample> samples;
    if (person) {
      const std::optional<look::Describer> pair = o_.describer ? o_.describer() : std::nullopt;
      for (const auto& f : list) {
        auto [sample, usable] = FrameLook(*o_.store, pair, record.event_id, f);
        if (usable) samples.push_back(std::move(sample));
      }
    }
    o_.look_tagged(samples, gait, record, track);
  });
}

}  // namespace tavrel::worker
