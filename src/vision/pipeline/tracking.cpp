// The tracking stage of a camera: detections become tracks, tracks are
// started, updated and ended with their observations, regions report their
// occupancy and the people present choose the camera's mode.
#include <algorithm>

#include "vision/pipeline/camera.h"
#include "vision/pipeline/look_sampling.h"

namespace tavrel::vision::pipeline {
namespace {

constexpr int64_t kMs = 1'000'000;
// Path points are reported in pieces of about a second of frames.
constexpr int64_t kUpdateEveryNs = 1'000'000'000;
// No frame reaches the tracker with more animals: a flock must not crowd
// out the people.
constexpr int kMaxAnimals = 32;
// Region coverage is sampled on a grid of this many points a side.
constexpr int kRegionGrid = 32;

// The label of the first kept detection of the track's class that overlaps
// its box by more than half.
std::string LabelOf(const std::vector<detect::Object>& dets, const track::Track& t) {
  for (const detect::Object& d : dets) {
    if (int(d.cls) == t.cls && d.box.IoU(t.box) > 0.5f) return std::string(d.label);
  }
  return {};
}

// Seconds between two Unix-ms times.
double Seconds(int64_t from_ms, int64_t to_ms) { return double(to_ms - from_ms) / 1000.0; }

}  // namespace

void Camera::SetAnimals(std::vector<std::string> labels) {
  animals_.store(std::make_shared<const std::vector<std::string>>(std::move(labels)));
}

void Camera::KeepAnimals(std::vector<detect::Object>& dets) const {
  auto animal = [](const detect::Object& d) { return d.cls == detect::Class::kAnimal; };
  if (std::none_of(dets.begin(), dets.end(), animal)) return;
  std::shared_ptr<const std::vector<std::string>> published = animals_.load();
  const std::vector<std::string>& allowed = published ? *published : cfg_.animals;
  int kept = 0;
  std::erase_if(dets, [&](const detect::Object& d) {
    if (!animal(d)) return false;
    bool listed = std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) { return a == d.label; });
    if (!listed || kept >= kMaxAnimals) return true;
    ++kept;
    return false;
  });
}

bool Camera::InZones(const Box& nb) const {
  if (cfg_.zones.empty()) return true;
  double x = (double(nb.x0) + double(nb.x1)) / 2, y = double(nb.y1);
  return std::any_of(cfg_.zones.begin(), cfg_.zones.end(),
                     [&](const geom::RegionPtr& z) { return geom::Contains(z.get(), x, y); });
}

void Camera::Track(std::stop_token stop, std::vector<detect::Object>& dets, int64_t now_ns, const Analysed& f) {
  int64_t t0 = p_.clock.NowNs();
  KeepAnimals(dets);
  track_in_.clear();
  for (const detect::Object& d : dets) {
    if (d.cls == detect::Class::kPerson && cfg_.ignore_persons) continue;
    if (d.cls == detect::Class::kVehicle && cfg_.ignore_vehicles) continue;
    track_in_.push_back(track::Detection{d.box, d.score, int(d.cls)});
  }
  std::vector<track::Track> tracks = tracker_.Update(now_ns / kMs, track_in_);
  int64_t t1 = p_.clock.NowNs();
  p_.stages.track.Record(Nanos(t1 - t0), 1);
  AddMark(cur_trace_.get(), "tracked", t1);

  const int64_t w = f.pic->w(), h = f.pic->h();
  int people = 0;
  occupancy_.clear();
  person_work_.clear();
  vehicle_boxes_.clear();
  person_boxes_.clear();
  for (const track::Track& t : tracks) {
    if (t.state == track::State::kRemoved) {
      EndTrack(now_ns, t);
      continue;
    }
    auto [it, fresh] = tracks_.try_emplace(t.id);
    TrackState& st = it->second;
    if (fresh) {
      st.face.acc = std::make_unique<identify::Accumulator>(identify_, t.first_seen_ms);
      st.life.cls = detect::Class(t.cls);
      st.life.label = LabelOf(dets, t);
    }
    if (t.state == track::State::kLost) {
      if (st.life.started && st.person()) st.appear.was_lost = true;
      bool newly = !st.life.lost;
      st.life.lost = true;
      if (newly && st.life.started && st.person()) SyncVisit(t.id, st, now_ns);
      st.settle.has_prev = false;
      continue;
    }
    st.life.lost = false;
    Box nb = NormBox(t.box, w, h);
    const img::Rect nr = Norm(nb);
    if (st.person() && !st.life.started) {
      PersonMoved(st, now_ns, nr);
      st.settle.max_score = std::max(st.settle.max_score, t.score);
    }
    if (st.vehicle() && t.state == track::State::kConfirmed) {
      Stillness(st, now_ns, nr, t);
      vehicle_boxes_.push_back(nr);
    }
    occupancy_.push_back(t.box);
    if (st.person()) person_boxes_[t.id] = t.box;
    if (st.busy()) last_active_ns_ = now_ns;
    if (st.person()) ++people;
    if (t.state != track::State::kConfirmed) continue;

    if (!st.life.started) {
      if (!InZones(nb)) continue;
      if (st.person() &&
          !(st.settle.moved && st.settle.max_score >= p_.cfg.person_score && HasBody(st, now_ns, t.box, f))) {
        continue;
      }
      if (st.vehicle() && !st.settle.checked_parked) {
        st.settle.checked_parked = true;
        st.settle.silent = parked_->Match(nr);
      }
    }
    if (st.settle.silent) continue;
    double foot_x = (double(nb.x0) + double(nb.x1)) / 2;
    st.life.path.push_back(PathPoint{now_ns / kMs, float(foot_x), nb.y1, nb});
    if (!st.life.started) {
      StartTrack(st, t, nb, f, now_ns);
    } else if (now_ns - st.life.last_update_ns >= kUpdateEveryNs) {
      st.life.last_update_ns = now_ns;
      Observation o = Observed(kind::kTrackUpdated, now_ns, t.id, st.life.cls);
      o.box = nb;
      o.score = t.score;
      o.duration_s = Seconds(t.first_seen_ms, now_ns / kMs);
      o.path = std::move(st.life.path);
      st.life.path.clear();
      NewLooks looks = TakeNewLooks(st.look);
      o.looks = std::move(looks.samples);
      o.gait = std::move(looks.gait);
      p_.Emit(std::move(o));
    }
    st.face.frame_q = 0;
    if (st.person()) {
      person_work_.push_back(PersonWork{&t, &st, nb});
    } else {
      MaybeSnapshot(st, now_ns, nb, f, t);
    }
  }
  if (!person_work_.empty()) People(person_work_, f, now_ns);
  LookParked(vehicle_boxes_, now_ns);

  n_tracks_.store(int32_t(tracks_.size()));
  FeedWatch(dets, tracks, f, now_ns);
  UpdateHD(now_ns);
  WatchLocks(dets, tracks, f.motion.global, false, f, now_ns);
  Regions(occupancy_, f, now_ns);
  ChooseMode(stop, people, now_ns);
  if (!f.motion.moving) MaybeIdle(stop, now_ns);
}

void Camera::StartTrack(TrackState& st, const track::Track& t, const Box& nb, const Analysed& f, int64_t now_ns) {
  st.life.started = true;
  st.life.last_update_ns = now_ns;
  st.life.started_at_ns = now_ns;
  NV12Ptr hd = HDPicture(f.frame);
  st.snap.hd_shot = hd != nullptr;
  Observation o = Observed(kind::kTrackStarted, now_ns, t.id, st.life.cls);
  o.label = st.life.label;
  // Since the tracker's first sight, which may lie before the start (a
  // person still outside the zones, a car that was parked).
  o.duration_s = Seconds(t.first_seen_ms, now_ns / kMs);
  o.box = nb;
  o.score = st.person() ? st.settle.max_score : t.score;
  o.frame = f.pic;
  o.frame_hd = std::move(hd);
  Emit(o);
  if (!st.vehicle()) return;
  o.kind = kind::kVehicleSeen;
  o.score = t.score;
  o.frame_hd = nullptr;
  o.trace = nullptr;
  Emit(std::move(o));
}

void Camera::EndTrack(int64_t now_ns, const track::Track& t) {
  auto it = tracks_.find(t.id);
  if (it == tracks_.end()) return;
  TrackState st = std::move(it->second);
  tracks_.erase(it);
  if (st.parkedish()) parked_->Remember(st.settle.anchor);
  if (!st.life.started) return;
  Observation o = Observed(kind::kTrackEnded, now_ns, t.id, st.life.cls);
  o.label = std::move(st.life.label);
  o.duration_s = Seconds(t.first_seen_ms, t.last_seen_ms);
  o.path = std::move(st.life.path);
  if (st.person()) {
    Visit v = VisitOf(t.id, st, now_ns);
    v.live = false;
    v.gone = true;
    if (st.appear.last_seen_ns != 0) v.end_ns = st.appear.last_seen_ns;
    p_.visits.Put(now_ns, v);
    LearnEnded(now_ns, v);
    const identify::Result& rep = st.face.reported;
    if (rep.kind == identify::Kind::kKnown && ByFace(rep) && st.visit.back_tries < 2 && st.appear.samples.size() >= 2) {
      st.visit.back_tries = 2;
      std::shared_ptr<const gallery::Index> index = p_.cfg.index ? p_.cfg.index() : nullptr;
      BackPropagate(t.id, st, index.get(), now_ns);
    }
    o.face_crop = st.face.best;
    o.face_quality = st.face.best_q;
    o.face_stats = std::make_shared<const FaceStats>(std::move(st.face.stats));
    // An inherited identity stands as reported; else the latest decision.
    const identify::Result& r = st.face.reported.by == "retrack" ? st.face.reported : st.face.acc->Last();
    o.identity = IdentityOf(r);
    NewLooks looks = TakeLastLooks(st.look);
    o.looks = std::move(looks.samples);
    o.gait = std::move(looks.gait);
  }
  p_.Emit(std::move(o));
}

void Camera::Expire(int64_t now_ns) {
  for (const track::Track& t : tracker_.Update(now_ns / kMs, {})) {
    if (t.state == track::State::kRemoved) EndTrack(now_ns, t);
  }
  n_tracks_.store(int32_t(tracks_.size()));
  UpdateHD(now_ns);
  Mode m = mode();
  // The mode goes back even while the task is being cancelled.
  if (tracks_.empty() && (m == Mode::kFocus || m == Mode::kGuard)) SetMode(std::stop_token{}, Mode::kAwake, now_ns);
}

void Camera::EndAll(int64_t now_ns) {
  for (const track::Track& t : tracker_.Tracks()) EndTrack(now_ns, t);
  n_tracks_.store(int32_t(tracks_.size()));
}

void Camera::ParkAll(int64_t now_ns) {
  if (tracks_.empty()) return;
  for (const track::Track& t : tracker_.Tracks()) EndTrack(now_ns, t);
  tracker_.Reset();
  tracks_.clear();
  n_tracks_.store(0);
}

int Camera::BusyTracks() const {
  return int(std::count_if(tracks_.begin(), tracks_.end(), [](const auto& kv) { return kv.second.busy(); }));
}

void Camera::Regions(const std::vector<img::Rect>& boxes, const Analysed& f, int64_t now_ns) {
  const int64_t w = f.pic->w(), h = f.pic->h();
  for (const RegionConfig& r : cfg_.regions) {
    double x0 = double(r.box.x0) * double(w), y0 = double(r.box.y0) * double(h);
    double rw = double(r.box.x1) * double(w) - x0, rh = double(r.box.y1) * double(h) - y0;
    double cover = 0;
    if (rw > 0 && rh > 0) {
      int in = 0;
      for (int j = 0; j < kRegionGrid; ++j) {
        double y = y0 + (j + 0.5) * rh / kRegionGrid;
        for (int i = 0; i < kRegionGrid; ++i) {
          double x = x0 + (i + 0.5) * rw / kRegionGrid;
          in += std::any_of(boxes.begin(), boxes.end(),
                            [&](const img::Rect& b) { return x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1; });
        }
      }
      cover = double(in) / (kRegionGrid * kRegionGrid);
    }
    img::Rect px{float(x0), float(y0), float(x0 + rw), float(y0 + rh)};
    float occupancy = float(std::max(cover, motion_.Occupied(f.motion.mask, w, h, px)));
    float t = r.threshold == 0 ? 0.25f : r.threshold;
    bool& occupied = regions_[r.id];
    // Hysteresis: an occupied region clears only below half its threshold.
    bool now_occupied = occupancy >= t || (occupied && occupancy >= t / 2);
    if (now_occupied == occupied) continue;
    occupied = now_occupied;
    Observation o = Observed(kind::kRegionOccupancy, now_ns);
    o.region = r.id;
    o.occupied = now_occupied;
    o.occupancy = occupancy;
    p_.Emit(std::move(o));
  }
}

void Camera::ChooseMode(std::stop_token stop, int people, int64_t now_ns) {
  Mode m = mode();
  bool guard = people > 0 && locks_.Guarding();
  if (guard && m != Mode::kGuard) {
    SetMode(stop, Mode::kGuard, now_ns);
  } else if (!guard && people > 0 && m != Mode::kFocus) {
    SetMode(stop, Mode::kFocus, now_ns);
  } else if (people == 0 && (m == Mode::kFocus || m == Mode::kGuard)) {
    SetMode(stop, Mode::kAwake, now_ns);
  }
}

}  // namespace tavrel::vision::pipeline
