#include "vision/pipeline/lock_watch.h"

#include <map>
#include <string_view>

namespace tavrel::vision::pipeline {
namespace {

constexpr int64_t kPeopleEveryNs = 200'000'000;

}  // namespace

lock::Rect NormalisedLockBox(const img::Rect& px, int64_t w, int64_t h) {
  float fw = float(w), fh = float(h);
  return lock::Rect{px.x0 / fw, px.y0 / fh, px.x1 / fw, px.y1 / fh};
}

lock::Track LockTrackOf(const track::Track& t, const TrackState& st, int64_t w, int64_t h) {
  lock::Track out;
  out.id = t.id;
  out.box = NormalisedLockBox(t.box, w, h);
  out.person = t.cls == int(detect::Class::kPerson);
  out.label = st.life.label;
  const identify::Result& r = st.face.reported;
  if (r.kind == identify::Kind::kKnown && r.by != "retrack") {
    out.known = true;
    out.person_id = r.person_id;
  }
  return out;
}

std::vector<lock::Status> ChangedStates(const std::vector<lock::Status>& prev, const std::vector<lock::Status>& next) {
  std::map<std::string_view, lock::State> before;
  for (const lock::Status& s : prev) before.emplace(s.lock_id, s.state);
  std::vector<lock::Status> out;
  for (const lock::Status& s : next) {
    auto it = before.find(s.lock_id);
    if (it == before.end() || it->second != s.state) out.push_back(s);
  }
  return out;
}

bool PeoplePacing::Paused(int64_t now_ns) const { return now_ns - last_ns_ < kPeopleEveryNs; }

bool PeoplePacing::Due(int64_t now_ns, bool empty) {
  if (Paused(now_ns)) return false;
  if (empty && !shown_) return false;
  last_ns_ = now_ns;
  shown_ = !empty;
  return true;
}

}  // namespace tavrel::vision::pipeline
