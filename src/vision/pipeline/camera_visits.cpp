// A camera's side of the visit board: its person tracks published as
// visits, the negatives learnt from ended ones, and a face identity carried
// back along the chain of earlier visits.
#include <cmath>

#include "vision/pipeline/camera.h"

namespace tavrel::vision::pipeline {
namespace {

// NaN counts as the floor.
float Clamped(float c, float lo, float hi) { return std::isnan(c) ? lo : std::clamp(c, lo, hi); }

}  // namespace

Visit Camera::VisitOf(uint64_t id, const TrackState& st, int64_t now_ns) const {
  Visit v;
  v.cam = cfg_.id;
  v.id = id;
  v.start_ns = st.life.started_at_ns;
  v.live = !st.life.lost;
  v.end_ns = v.live || st.appear.last_seen_ns == 0 ? now_ns : st.appear.last_seen_ns;
  v.n = int(st.appear.samples.size());
  if (v.n > 0) v.desc = MeanColour(st.appear.samples);
  v.entry = st.appear.entry;
  v.exit = st.appear.exit;
  const identify::Result& r = st.face.reported;
  if (r.kind == identify::Kind::kKnown) {
    v.person = r.person_id;
    v.face = ByFace(r);
  } else if (r.kind == identify::Kind::kUnknown) {
    v.stranger = true;
  }
  const identify::Result& last = st.face.acc->Last();
  v.faces = last.faces;
  v.best = last.best;
  v.score = last.face;
  v.reject = st.face.acc->config().face_reject;
  v.min_faces = st.face.acc->config().min_faces;
  return v;
}

void Camera::SyncVisit(uint64_t id, const TrackState& st, int64_t now_ns) {
  if (!st.life.started || !st.person()) return;
  p_.visits.Put(now_ns, VisitOf(id, st, now_ns));
}

void Camera::LearnEnded(int64_t now_ns, const Visit& v) {
  if (!v.face || !v.usable()) return;
  for (const Visit& w : p_.visits.Snapshot()) {
    if (!w.face || w.person == v.person || !w.usable()) continue;
    p_.visits.AddNeg(w.cam == v.cam ? v.cam : std::string(), now_ns, Sim(v.desc, w.desc));
  }
}

void Camera::BackPropagate(uint64_t id, TrackState& st, const gallery::Index* index, int64_t now_ns) {
  const identify::Result& r = st.face.reported;
  if (r.kind != identify::Kind::kKnown || !ByFace(r)) return;
  const gallery::IndexPerson* person = FindPerson(index, r.person_id);
  if (!person) return;
  VisitLinks links(p_.visits, p_.cfg.camera_link);
  Visit v = VisitOf(id, st, now_ns);
  std::vector<Visit> snap = p_.visits.Snapshot();
  std::vector<Visit> exclude{v};
  float cap = 0.45f;
  for (int hop = 0; hop < 4; ++hop) {
    std::vector<Visit> sources = links.Sources(snap, &exclude, now_ns, v);
    std::optional<Paired> p = links.Pair(sources, VisitLinks::Dests(sources, snap, v), v, now_ns);
    if (!p) return;
    Visit& s = p->visit;
    if (!VisitLinks::Eligible(person->id, snap, s)) return;
    Identity idn;
    idn.kind = identify::String(identify::Kind::kKnown);
    idn.person_id = person->id;
    idn.groups = person->groups;
    if (s.cam == v.cam) {
      cap = std::min(cap, Clamped(0.25f + 2 * (p->sim - p_.visits.Threshold(s.cam, now_ns)), 0.2f, 0.45f));
      idn.by = "retrack";
    } else {
      cap = std::min(cap, Clamped(p->sim - p_.visits.CrossThreshold(now_ns) + 0.2f, 0.2f, 0.4f));
      idn.by = "handoff";
      idn.from = v.cam;
    }
    idn.confidence = cap;
    p_.visits.MarkLinked(s, person->id);
    for (Visit& x : snap) {
      if (x.SameKey(s)) x.linked = person->id;
    }
    ++st.face.stats.linked;
    Observation o = Observed(kind::kIdentityLinked, now_ns);
    o.camera = s.cam;
    o.track_id = s.id;
    o.track_start_ms = s.start_ns / 1'000'000;
    o.identity = std::move(idn);
    p_.Emit(std::move(o));
    exclude.push_back(s);
    v = std::move(s);
  }
}

}  // namespace tavrel::vision::pipeline
