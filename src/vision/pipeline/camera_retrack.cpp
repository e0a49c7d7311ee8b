// Retracking on a camera: a new track that continues an earlier
// face-identified visit of this camera inherits that identity until its own
// faces confirm or contradict it.
#include "vision/pipeline/camera.h"

namespace tavrel::vision::pipeline {
bool Camera::ReportedElsewhere(uint64_t id, const std::string& person) const {
  for (const auto& [other, st] : tracks_) {
    if (other == id || st.life.lost) continue;
    if (st.face.reported.kind == identify::Kind::kKnown && st.face.reported.person_id == person) return true;
  }
  return false;
}

std::unique_ptr<Inheritance> Camera::Retrack(uint64_t id, const TrackState& st, const gallery::Index* index,
                                             int64_t now_ns) {
  if (!index || st.appear.samples.size() < 3 || !st.appear.has_entry) return nullptr;
  VisitLinks links(p_.visits, p_.cfg.camera_link);
  Visit v = VisitOf(id, st, now_ns);
  std::vector<Visit> snap = p_.visits.Snapshot();
  std::vector<Visit> sources = links.Sources(snap, nullptr, now_ns, v);
  std::optional<Paired> p = links.Pair(sources, VisitLinks::Dests(sources, snap, v), v, now_ns);
  if (!p || p->visit.cam != cfg_.id || p->visit.person.empty() || !p->visit.face) return nullptr;
  const std::string& person = p->visit.person;
  if (p_.face_board.Elsewhere(person, cfg_.id, now_ns) || !FindPerson(index, person)) return nullptr;
  if (ReportedElsewhere(id, person)) return nullptr;
  return std::make_unique<Inheritance>(Inheritance{person, p->visit.id, p->sim});
}

identify::Result Camera::ApplyRetrack(uint64_t id, TrackState& st, const gallery::Index* index, int64_t now_ns,
                                      identify::Result d) {
  const identify::Config& cfg = st.face.acc->config();
  FaceStats& fs = st.face.stats;
  auto contradicts = [&](const std::string& p) { return !d.best.empty() && d.best != p && d.face >= cfg.face_reject; };
  if (const std::unique_ptr<Inheritance>& in = st.retrack.inherit) {
    auto end = [&](int& counter) {
      ++counter;
      st.retrack.inherit.reset();
      st.retrack.no_retrack = true;
      return std::move(d);
    };
    if (d.kind == identify::Kind::kKnown && ByFace(d)) {
      if (d.person_id == in->person) return end(fs.retrack_confirmed);
    } else if (d.kind != identify::Kind::kUnknown) {
      bool against = d.faces >= cfg.min_faces && (contradicts(in->person) || d.face < cfg.face_reject);
      if (!against && FindPerson(index, in->person) && !p_.face_board.Elsewhere(in->person, cfg_.id, now_ns) &&
          !ReportedElsewhere(id, in->person)) {
        return InheritedResult(*in, index, d);
      }
      return end(fs.retrack_dropped);
    }
    p_.visits.AddNeg(cfg_.id, now_ns, in->sim);
    return end(fs.retrack_wrong);
  }
  if ((d.kind == identify::Kind::kPending || d.kind == identify::Kind::kAny) && !st.retrack.no_retrack &&
      !st.appear.contact && !st.appear.swap) {
    std::unique_ptr<Inheritance> granted = Retrack(id, st, index, now_ns);
    if (granted && !contradicts(granted->person)) {
      st.retrack.inherit = std::move(granted);
      ++fs.retracks;
      return InheritedResult(*st.retrack.inherit, index, d);
    }
  }
  return d;
}

}  // namespace tavrel::vision::pipeline
