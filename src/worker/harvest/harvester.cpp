#include "worker/harvest/harvester.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <utility>

#include "base/error.h"
#include "base/log.h"
#include "store/review.h"
#include "store/track_labels.h"
#include "vision/pose/orientation.h"
#include "worker/frames/choose_frames.h"
#include "worker/frames/frame_meta_json.h"
#include "worker/frames/harvest_yield.h"
#include "worker/frames/read_frame.h"
#include "worker/harvest/walks.h"
#include "worker/hub/periodic.h"
#include "worker/people/body_crop.h"
#include "worker/people/view_service.h"

namespace tavrel::worker {
namespace {

// The candidates of one track as a harvest collects them.
struct TrackCands {
  const PersonTrack* track = nullptr;
  std::vector<FrameCand> cands{};
};

// Adds a read to the track's candidates: at most kHarvestCands, the worst
// (unclean before clean, then the lowest pose, the first on a tie) dropped.
void AddRead(PersonRead read, TrackCands& tc, HarvestStats& st) {
  ++st.looked;
  if (!read.cand) {
    ++st.dropped[read.reason];
    return;
  }
  tc.cands.push_back(std::move(*read.cand));
  if (tc.cands.size() <= kHarvestCands) return;
  auto worst = tc.cands.begin();
  for (auto it = tc.cands.begin(); it != tc.cands.end(); ++it) {
    if (it->clean != worst->clean) {
      if (!it->clean) worst = it;
    } else if (it->pose < worst->pose) {
      worst = it;
    }
  }
  tc.cands.erase(worst);
}

std::vector<img::Rect> Others(const std::vector<TrackCands>& all, const PersonTrack& self, int64_t ms, int64_t w,
                              int64_t h) {
  std::vector<img::Rect> out;
  for (const auto& o : all) {
    if (o.track->track_id == self.track_id || o.track->did != self.did) continue;
    if (auto b = BoxAtPath(o.track->path, ms)) out.push_back(PxBox(*b, w, h));
  }
  return out;
}

void Pace(base::Clock& clock, int64_t arrived_ms, base::Millis pace, std::stop_token stop) {
  const base::Millis left = pace - base::Millis(clock.NowMs() - arrived_ms);
  if (left > base::Millis(0)) clock.SleepFor(left, std::move(stop));
}

// The face check of a chosen frame that passed it: "face" first in Has,
// and the facing the face-aware orientation gives.
void FaceSeen(FrameMeta& m) {
  m.has.insert(m.has.begin(), "face");
  if (m.kp.size() != vision::pose::kKeypointCount) return;
  vision::pose::Keypoints kps{};
  std::copy(m.kp.begin(), m.kp.end(), kps.begin());
  const auto o = vision::pose::BodyOrientationFace(&kps, vision::pose::FaceHint::kFound, {});
  if (!o.valid || o.facing.empty()) return;
  m.facing = o.facing;
  m.yaw = o.yaw;
  const auto has = [&](std::string_view s) { return std::find(m.has.begin(), m.has.end(), s) != m.has.end(); };
  if (!has("skeleton") && has("body") && SkeletonOK(m)) m.has.push_back("skeleton");
}

}  // namespace

void HarvestJob::Finish(HarvestView v) {
  view_ = std::move(v);
  done_.Fire();
}

std::optional<HarvestView> HarvestJob::Within(base::Millis d, std::stop_token stop) const {
  if (done_.Fired()) return view_;
  if (d <= base::Millis(0)) return std::nullopt;
  if (!done_.WaitFor(d, std::move(stop))) return std::nullopt;
  return view_;
}

bool Harvester::Acquire(std::stop_token stop) {
  std::unique_lock lock(sem_mu_);
  if (!sem_cv_.wait(lock, stop, [this] { return !busy_; })) return false;
  busy_ = true;
  return true;
}

void Harvester::Release() {
  {
    std::lock_guard lock(sem_mu_);
    busy_ = false;
  }
  sem_cv_.notify_one();
}

std::map<std::string, store::TrackLabel> Harvester::Labels(const std::vector<std::string>& ids) const {
  return o_.labels ? o_.labels(ids) : store::TrackLabels(*o_.store, ids);
}

int64_t Harvester::Running() const {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(jobs_.size());
}

std::shared_ptr<const HarvestJob> Harvester::StartHarvest(const std::vector<PersonTrack>& tracks,
                                                          const store::Event& displayed) {
  std::vector<ClipPart> parts = o_.clip_parts ? o_.clip_parts(displayed.id) : std::vector<ClipPart>{};
  const bool pose = o_.pose && bool(o_.pose());
  std::string sig = HarvestSig(pose, GateAvailable(), parts, tracks);

  std::lock_guard lock(mu_);
  if (auto it = jobs_.find(displayed.id); it != jobs_.end()) return it->second;
  auto job = std::make_shared<HarvestJob>();
  try {
    const store::Harvest row = store::HarvestOf(*o_.store, displayed.id);
    if (row.sig == sig) {
      job->Finish(LoadHarvest(*o_.store, displayed.id, row));
      return job;
    }
  } catch (const std::exception&) {
    // Not stored or not readable: harvest again.
  }
  jobs_.emplace(displayed.id, job);
  // The task finishes the job whichever way the harvest ends; a task that
  // could not start finishes it here, so no waiter hangs.
  const auto task = [this, job, tracks, parts = std::move(parts), displayed,
                     sig = std::move(sig)](std::stop_token stop) {
    HarvestView view;
    view.partial = true;
    if (Acquire(stop)) {
      struct Slot {
        Harvester* h;
        ~Slot() { h->Release(); }
      } slot{this};
      // From the worker's stop token, not from a request: a client that goes
      // away leaves it running, and closing the worker ends it.
      const auto ctx = base::Deadline::In(kHarvestLimit, stop, *o_.clock);
      view = HarvestEvent(ctx, tracks, parts, displayed, sig);
    }
    {
      std::lock_guard lock(mu_);
      jobs_.erase(displayed.id);
    }
    job->Finish(std::move(view));
  };
  try {
    o_.start(task);
  } catch (const std::exception& e) {
    log::Warn("training frames not read", {{"event_id", displayed.id}, {"kind", KindOf(e)}});
    jobs_.erase(displayed.id);
    HarvestView view;
    view.partial = true;
    job->Finish(std::move(view));
  }
  return job;
}

HarvestView Harvester::HarvestEvent(const base::Deadline& ctx, const std::vector<PersonTrack>& tracks,
                                    const std::vector<ClipPart>& parts, const store::Event& displayed,
                                    const std::string& sig) {
  base::Clock& clock = *o_.clock;
  const int64_t started = clock.NowMs();
  const PoseEstimate pose = o_.pose ? o_.pose() : PoseEstimate{};
  HarvestView view;
  HarvestStats& st = view.stats;

  std::vector<TrackCands> active;
  for (size_t i = 0; i < tracks.size() && i < kHarvestTracks; ++i) active.push_back({&tracks[i], {}});

  // Own pictures; one that cannot be read is skipped without counting.
  for (auto& tc : active) {
    const PersonTrack& t = *tc.track;
    if (!t.picture || !t.picture->box) continue;
    const auto pic = ReadEventPicture(o_.data_dir, t.row.snapshot);
    if (!pic) continue;
    const auto others = Others(active, t, t.picture->ts_ms, pic->w(), pic->h());
    AddRead(
        ReadFrame(*o_.views, pose, t, *pic, others, t.picture->ts_ms, PxBox(*t.picture->box, pic->w(), pic->h()), true),
        tc, st);
  }

  // Clip frames over the window of the paths on the event's camera.
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (const auto& tc : active) {
    if (tc.track->did != displayed.did || tc.track->path.empty()) continue;
    lo = std::min(lo, tc.track->path.front().t_ms);
    hi = std::max(hi, tc.track->path.back().t_ms);
  }
  int64_t budget = kHarvestFrames;
  base::Millis waited{0};
  for (const auto& part : parts) {
    const int64_t from = std::max(lo, part.start_ms), to = std::min(hi, part.end_ms);
    if (from >= to || budget <= 0 || !part.frames) continue;
    view.state = "ready";
    const double fps = std::min(kHarvestFps, double(budget) * 1000 / double(to - from));
    const auto step = [&](int64_t t, const img::RGB& pic) {
      const int64_t arrived = clock.NowMs();
      if (!HarvestYield(clock, ctx, waited, o_.degrade_level)) {
        view.partial = true;
        return false;
      }
      ++st.decoded;
      --budget;
      for (auto& tc : active) {
        const PersonTrack& tr = *tc.track;
        if (tr.did != displayed.did) continue;
        const auto box = BoxAtPath(tr.path, t);
        if (!box) continue;
        const auto others = Others(active, tr, t, pic.w(), pic.h());
        AddRead(ReadFrame(*o_.views, pose, tr, pic, others, t, PxBox(*box, pic.w(), pic.h()), false), tc, st);
      }
      Pace(clock, arrived, o_.frame_pace, ctx.stop());
      return budget > 0;
    };
    try {
      part.frames(ctx, from, to, step, fps);
    } catch (const std::exception& e) {
      view.partial = true;
      log::Warn("event video not read for training frames", {{"event_id", displayed.id}, {"kind", KindOf(e)}});
    }
  }

  // Choosing, then the face checks of the best chosen frames.
  std::vector<std::vector<FrameCand>> chosen(active.size());
  std::vector<std::vector<FrameCand>> graded(active.size());
  for (size_t i = 0; i < active.size(); ++i) {
    // A light copy graded as the choice grades: the walks and the counts
    // see the frames it found too blurry as unclean.
    for (const auto& c : active[i].cands) {
      graded[i].push_back(c);
      graded[i].back().jpeg.clear();
    }
    GradeFrames(graded[i]);
    chosen[i] = ChooseFrames(std::move(active[i].cands));
  }
  struct Ref {
    size_t track, frame;
  };
  std::vector<Ref> order;
  for (size_t i = 0; i < chosen.size(); ++i)
    for (size_t j = 0; j < chosen[i].size(); ++j) order.push_back({i, j});
  std::stable_sort(order.begin(), order.end(), [&](const Ref& a, const Ref& b) {
    const auto& x = chosen[a.track][a.frame].m;
    const auto& y = chosen[b.track][b.frame].m;
    if (x.suggested != y.suggested) return x.suggested;
    return std::llround(x.quality * 100) > std::llround(y.quality * 100);
  });
  int gates = kHarvestFaceGates;
  for (const auto& r : order) {
    FrameCand& c = chosen[r.track][r.frame];
    if (gates < 1 || ctx.Passed() || !o_.face_gate) break;
    if (c.m.reason == "other_person_close" || FacingGroup(c.m.facing) == "back") continue;
    if (c.m.snapshot && active[r.track].track->face) continue;
    --gates;
    if (o_.face_gate(ctx.stop(), c.jpeg).empty()) FaceSeen(c.m);
  }

  // Counting and rows.
  const int64_t created = clock.NowMs();
  std::vector<store::EventFrame> rows;
  std::set<std::string> ids;
  for (size_t i = 0; i < active.size(); ++i) {
    const std::string& tid = active[i].track->track_id;
    std::set<std::pair<int64_t, bool>> picked;
    for (const auto& c : chosen[i]) picked.insert({c.ts, c.m.snapshot});
    for (const auto& c : graded[i])
      if (!picked.contains({c.ts, c.m.snapshot})) ++st.dropped[c.m.reason.empty() ? "not_chosen" : c.m.reason];
    for (auto& c : chosen[i]) {
      std::string id = FrameID(tid, c.ts);
      // An own picture at the moment of a clip frame: one row per id.
      if (!ids.insert(id).second) continue;
      ++st.kept;
      if (!c.m.reason.empty())
        ++st.dropped[c.m.reason];
      else
        ++st.views[c.m.view];
      view.tracks[tid].push_back({id, tid, c.ts, c.m});
      rows.push_back({std::move(id), displayed.id, tid, c.ts, FrameMetaText(c.m), std::move(c.jpeg), created});
    }
  }

  // Walks, with a pose estimator and a whole reading only.
  if (pose && !view.partial) {
    const WalkReader reader{.clock = &clock, .degrade_level = o_.degrade_level, .pose = pose, .pace = o_.walk_pace};
    for (size_t i = 0; i < active.size() && view.walks.size() < kHarvestWalks && !ctx.Passed(); ++i) {
      const auto span = FindWalkSpan(graded[i]);
      if (!span) continue;
      if (auto w = ReadWalk(reader, ctx, *active[i].track, parts, *span, waited))
        view.walks.emplace(active[i].track->track_id, std::move(*w));
    }
  }

  if (o_.views) o_.views->Flush();
  st.ms = clock.NowMs() - started;

  // The frames the tracks' tags name outlive the replacement; when the tags
  // cannot be read the stored harvest stays as it is.
  std::optional<std::vector<std::string>> keep;
  try {
    std::vector<std::string> tids;
    for (const auto& tc : active) tids.push_back(tc.track->track_id);
    for (size_t i = kHarvestTracks; i < tracks.size(); ++i) tids.push_back(tracks[i].track_id);
    keep.emplace();
    for (const auto& [id, label] : Labels(tids))
      if (label.frame_ids) keep->insert(keep->end(), label.frame_ids->begin(), label.frame_ids->end());
  } catch (const std::exception& e) {
    keep.reset();
    view.partial = true;
    log::Warn("training frames not stored", {{"event_id", displayed.id}, {"kind", KindOf(e)}});
  }
  if (keep) {
    const store::Harvest row{displayed.id, view.state, view.partial ? "" : sig, HarvestMetaText(view.walks, st),
                             created};
    try {
      store::PutHarvest(*o_.store, row, rows, *keep);
      try {
        HarvestView stored = LoadHarvest(*o_.store, displayed.id, row);
        stored.partial = view.partial;
        stored.stats = std::move(view.stats);
        view = std::move(stored);
      } catch (const std::exception&) {
        // The in-memory view serves.
      }
    } catch (const std::exception& e) {
      view.partial = true;
      log::Warn("training frames not stored", {{"event_id", displayed.id}, {"kind", KindOf(e)}});
    }
  }
  log::Info("training frames read", {{"event_id", displayed.id},
                                     {"state", view.state},
                                     {"tracks", int64_t(active.size())},
                                     {"decoded", view.stats.decoded},
                                     {"looked", view.stats.looked},
                                     {"kept", view.stats.kept},
                                     {"walks", int64_t(view.walks.size())},
                                     {"partial", view.partial},
                                     {"ms", view.stats.ms}});
  return view;
}

void Harvester::Prune() {
  // An event whose rows or tags cannot be read is left for a later tick:
  // an empty keep list would drop its tagged frames too.
  const auto keep = [this](const std::string& event_id) {
    std::vector<std::string> ids{event_id};
    for (const auto& m : store::Members(*o_.store, event_id))
      if (m.id != event_id) ids.push_back(m.id);
    std::vector<std::string> out;
    for (const auto& [id, label] : Labels(ids))
      if (label.frame_ids) out.insert(out.end(), label.frame_ids->begin(), label.frame_ids->end());
    return out;
  };
  try {
    const int64_t n = store::PruneHarvests(*o_.store, o_.clock->NowMs() - kHarvestKeepMs, keep);
    if (n > 0) log::Info("old training frames dropped", {{"events", n}});
  } catch (const std::exception& e) {
    log::Warn("training frames not pruned", {{"kind", KindOf(e)}});
  }
}

void Harvester::Start(Periodic& periodic, std::function<void(std::stop_token)> resume) {
  periodic.Start(
      kHarvestLoopDelay,
      [this, resume = std::move(resume), first = true](std::stop_token stop) mutable -> std::optional<base::Millis> {
        if (std::exchange(first, false)) {
          if (resume) resume(stop);
        } else {
          if (o_.views) o_.views->Flush();
          Prune();
        }
        return kHarvestPruneEvery;
      });
}

}  // namespace tavrel::worker
