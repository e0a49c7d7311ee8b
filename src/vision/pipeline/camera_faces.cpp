// Faces and identity decisions of the people stage: which tracks are due,
// one analyser run per group of overlapping head crops within the shared
// rate limit, each run's faces fed to its tracks' accumulators, and each
// track's decision turned into person_identified, stranger_confirmed or
// person_unresolved. Embeddings, face crops and person ids stay in memory:
// nothing here logs or traces them.
#include <algorithm>
#include <cmath>

#include "vision/face/quality.h"
#include "vision/pipeline/camera.h"
#include "vision/pipeline/hd_crop.h"

namespace tavrel::vision::pipeline {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr float kMinCrop = 32;  // SD pixels a side

// A face's candidate for one track of one run.
struct Candidate {
  double dist = 0;
  identify::FaceObservation obs;
};

}  // namespace

void Camera::Recheck(TrackState& st, int64_t now_ns) {
  const identify::Result& last = st.face.acc->Last();
  if (!st.face.recheck && last.faces == 0 && last.kind != identify::Kind::kKnown &&
      last.kind != identify::Kind::kUnknown) {
    return;  // nothing to verify
  }
  if (!st.face.recheck) ++st.face.stats.rechecks;
  st.face.recheck = std::make_unique<identify::Accumulator>(identify_, now_ns / kMs);
  st.face.settled = false;
}

void Camera::FaceStage(const std::vector<PersonWork>& work, const Analysed& f, int64_t now_ns) {
  if (!p_.cfg.faces) return;
  const int64_t interval = int64_t(1e9 / p_.cfg.face_rate);
  const int64_t w = f.pic->w(), h = f.pic->h();
  std::vector<FaceDue> due;
  for (const PersonWork& pw : work) {
    TrackState& st = *pw.st;
    if (st.face.settled) continue;
    if (st.face.last_ns != 0 && now_ns - st.face.last_ns < interval) continue;
    img::Rect crop = face::HeadRegion(pw.t->box).Clip(w, h);
    if (!(crop.W() >= kMinCrop) || !(crop.H() >= kMinCrop)) continue;
    due.push_back(FaceDue{pw.t->id, &st, pw.t->box, crop, st.face.last_ns, st.face.recheck != nullptr});
  }
  if (due.empty() || hd_->Coming(now_ns)) return;
  std::stable_sort(due.begin(), due.end(), OrderDue);
  std::optional<HDFrame> hd = hd_->FrameNear(f.frame.received_ms * kMs, cfg_.hd_max_skew);
  for (const FaceGroup& g : GroupDue(due)) {
    if (!p_.face_tokens.Take(p_.clock.NowNs())) return;
    AnalyzeGroup(hd, due, g, f, now_ns);
  }
}

void Camera::AnalyzeGroup(const std::optional<HDFrame>& hd, std::vector<FaceDue>& due, const FaceGroup& g,
                          const Analysed& f, int64_t now_ns) {
  const img::RGB& sd = *f.pic;
  img::Rect crop = g.crop.Clip(sd.w(), sd.h());
  const bool on_hd = hd && hd->yuv;
  for (int m : g.members) {
    FaceDue& d = due[m];
    FaceStats& fs = d.st->face.stats;
    d.st->face.last_ns = now_ns;
    ++fs.runs;
    fs.max_box_h = std::max(fs.max_box_h, d.box.H());
    if (g.members.size() > 1) ++fs.shared;
    if (on_hd) {
      if (fs.runs_hd == 0 && d.st->life.started_at_ns != 0) {
        fs.first_hd_ns = now_ns - d.st->life.started_at_ns;
        hd_first_face_.Record(Nanos(fs.first_hd_ns), 1);
      }
      ++fs.runs_hd;
    }
  }
  img::RGB pic;
  double ox = crop.x0, oy = crop.y0, sx = 1, sy = 1;
  if (on_hd) {
    HDCropResult c = HDCrop(sd.w(), sd.h(), crop, *hd->yuv);
    pic = std::move(c.crop);
    ox = c.hd_box.x0;
    oy = c.hd_box.y0;
    sx = c.sx;
    sy = c.sy;
    ++hd_runs_;
  } else {
    pic = sd.Crop(crop);
    ++sd_runs_;
  }
  // Faces are found in the crop; the person boxes are in SD pixels.
  auto to_sd = [&](const img::Rect& box, double& x, double& y) {
    img::Point c = box.Center();
    x = (c.x + ox) / sx;
    y = (c.y + oy) / sy;
  };
  auto member = [&](uint64_t id) -> int {
    for (int m : g.members) {
      if (due[m].id == id) return m;
    }
    return -1;
  };
  // Runs inside the analyser on this task: no lock, no throw.
  face::Analyzer::Select select = [&](const face::Detection& det) noexcept {
    double x, y;
    to_sd(det.box, x, y);
    std::optional<uint64_t> id = AssignFace(person_boxes_, x, y);
    return id && member(*id) >= 0;
  };
  int64_t t0 = p_.clock.NowNs();
  AddMark(cur_trace_.get(), "face_start", t0);
  std::vector<face::Face> faces;
  bool ok = true;
  try {
    faces = p_.cfg.faces->AnalyzeSelect(pic, select);
  } catch (const std::exception& e) {
    ok = false;
    if (p_.cfg.logf) p_.cfg.logf(std::string("pipeline: ") + cfg_.id + ": face analysis failed: " + e.what());
  }
  int64_t t1 = p_.clock.NowNs();
  p_.stages.face.Record(Nanos(t1 - t0), 1);
  AddMark(cur_trace_.get(), "face_end", t1);
  ++face_runs_;
  if (!ok) return;

  std::vector<std::optional<Candidate>> cand(due.size());
  for (face::Face& fc : faces) {
    (on_hd ? eye_hd_ : eye_sd_).Add(fc.quality.eye_distance);
    double x, y;
    to_sd(fc.detection.box, x, y);
    std::optional<uint64_t> id = AssignFace(person_boxes_, x, y);
    if (!id) {
      for (int m : g.members) {
        if (Inside(face::HeadRegion(due[m].box), x, y)) {
          ++due[m].st->face.stats.ambiguous;
          break;
        }
      }
      continue;
    }
    int m = member(*id);
    if (m < 0) continue;
    TrackState& st = *due[m].st;
    FaceStats& fs = st.face.stats;
    ++fs.found;
    fs.max_eye = std::max(fs.max_eye, fc.quality.eye_distance);
    if (!fc.quality.reason.empty()) {
      ++fs.reasons[fc.quality.reason];
      continue;
    }
    if (fc.embedding.empty()) continue;
    ++fs.usable;
    float q = fc.quality.score;
    if (q > st.face.frame_q) {
      st.face.frame_q = q;
      if (q > st.face.best_q && !fc.aligned.empty()) {
        st.face.best = std::make_shared<const img::RGB>(std::move(fc.aligned));
        st.face.best_q = q;
      }
    }
    double dist = HeadDist(due[m].box, x, y);
    if (!cand[m] || dist < cand[m]->dist) {
      cand[m] = Candidate{dist, identify::FaceObservation{now_ns / kMs, std::move(fc.embedding), fc.masked, q}};
    }
  }
  for (int m : g.members) {
    if (!cand[m]) continue;
    TrackState& st = *due[m].st;
    identify::Accumulator& target = st.face.recheck ? *st.face.recheck : *st.face.acc;
    target.AddFace(std::move(cand[m]->obs));
  }
}

void Camera::DecideIdentity(TrackState& st, const track::Track& t, const Analysed& f, int64_t now_ns) {
  int64_t t0 = p_.clock.NowNs();
  std::shared_ptr<const gallery::Index> index = p_.cfg.index ? p_.cfg.index() : nullptr;
  const int64_t now_ms = now_ns / kMs;
  identify::Result r = st.face.acc->Decide(index.get(), now_ms);
  if (st.face.recheck && !st.appear.contact) {
    identify::Result r2 = st.face.recheck->Decide(index.get(), now_ms);
    bool confirms = (r2.kind == identify::Kind::kKnown && r2.by == "face") || r2.kind == identify::Kind::kUnknown;
    if (confirms) {
      if (r2.kind != r.kind || r2.person_id != r.person_id) {
        if (r.kind == identify::Kind::kKnown || r.kind == identify::Kind::kUnknown) ++st.face.stats.swaps;
        st.face.acc = std::move(st.face.recheck);
        r = std::move(r2);
      }
      st.face.recheck.reset();
    }
  }
  if (r.kind == identify::Kind::kKnown && ByFace(r)) p_.face_board.Saw(r.person_id, cfg_.id, now_ns);
  r = ApplyRetrack(t.id, st, index.get(), now_ns, std::move(r));
  // A decided identity never falls back to pending: it is unresolved, and
  // stays so until decided again (no second "person_unresolved" when the
  // accumulator gives up on its own).
  if (r.kind == identify::Kind::kPending && st.face.reported.kind != identify::Kind::kPending) {
    r.kind = identify::Kind::kAny;
  }
  p_.stages.identify.Record(Nanos(p_.clock.NowNs() - t0), 1);
  if (!st.face.recheck &&
      ((r.kind == identify::Kind::kKnown && r.by == "face") || (r.kind == identify::Kind::kUnknown && r.faces >= 8))) {
    st.face.settled = true;
  }
  if (r.Same(st.face.reported)) return;
  st.face.reported = r;
  std::string_view k;
  switch (r.kind) {
    case identify::Kind::kKnown: k = kind::kPersonIdentified; break;
    case identify::Kind::kUnknown: k = kind::kStrangerConfirmed; break;
    case identify::Kind::kAny: k = kind::kPersonUnresolved; break;
    case identify::Kind::kPending: return;
  }
  Observation o = Observed(k, now_ns, t.id, detect::Class::kPerson);
  o.box = NormBox(t.box, f.pic->w(), f.pic->h());
  o.duration_s = double(now_ms - t.first_seen_ms) / 1000.0;
  o.identity = IdentityOf(r);
  o.face_crop = st.face.best;
  o.face_quality = st.face.best_q;
  o.frame_hd = HDPicture(f.frame);
  if (o.frame_hd || !st.snap.hd_shot) o.frame = f.pic;
  if (o.frame_hd) st.snap.hd_shot = true;
  Emit(std::move(o));
}

}  // namespace tavrel::vision::pipeline
