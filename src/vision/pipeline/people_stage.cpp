// The people stage of a camera: every confirmed, started person of the
// frame, in tracker order. Contacts first (the colour memory still sees the
// previous frame's contact flags), then rechecks, faces, and per person the
// identity decision, its visit, back-propagation, gesture, look and
// snapshot.
#include "vision/pipeline/camera.h"

namespace tavrel::vision::pipeline {
void Camera::People(const std::vector<PersonWork>& work, const Analysed& f, int64_t now_ns) {
  std::unordered_map<uint64_t, std::vector<uint64_t>> partners;
  for (auto a = person_boxes_.begin(); a != person_boxes_.end(); ++a) {
    for (auto b = std::next(a); b != person_boxes_.end(); ++b) {
      if (!Touching(a->second, b->second)) continue;
      partners[a->first].push_back(b->first);
      partners[b->first].push_back(a->first);
    }
  }
  ObserveAppearance(work, f, partners, now_ns);
  for (const PersonWork& pw : work) {
    TrackState& st = *pw.st;
    bool c = partners.contains(pw.t->id);
    if (c == st.appear.contact && !st.appear.was_lost) continue;
    st.appear.contact = c;
    st.appear.was_lost = false;
    Recheck(st, now_ns);
  }
  FaceStage(work, f, now_ns);
  for (const PersonWork& pw : work) {
    TrackState& st = *pw.st;
    DecideIdentity(st, *pw.t, f, now_ns);
    SyncVisit(pw.t->id, st, now_ns);
    const identify::Result& r = st.face.reported;
    if (r.kind == identify::Kind::kKnown && ByFace(r) && st.visit.back_tries == 0 && st.appear.samples.size() >= 3) {
      st.visit.back_tries = 1;
      std::shared_ptr<const gallery::Index> index = p_.cfg.index ? p_.cfg.index() : nullptr;
      BackPropagate(pw.t->id, st, index.get(), now_ns);
    }
    Gesture(st, *pw.t, pw.nb, f, now_ns);
    Look(st, *pw.t, pw.nb, f, now_ns);
    MaybeSnapshot(st, now_ns, pw.nb, f, *pw.t);
  }
}

}  // namespace tavrel::vision::pipeline
