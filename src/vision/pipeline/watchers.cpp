#include "vision/pipeline/watchers.h"

#include "vision/pipeline/camera.h"
#include "vision/pipeline/pipeline.h"

namespace tavrel::vision::pipeline {

std::shared_ptr<const WatchMap> WithWatcher(const std::shared_ptr<const WatchMap>& map, const std::string& camera,
                                            std::shared_ptr<const Watcher> add, const Watcher* remove) {
  auto next = map ? std::make_shared<WatchMap>(*map) : std::make_shared<WatchMap>();
  if (add) {
    (*next)[camera] = std::move(add);
  } else if (auto it = next->find(camera); it != next->end() && it->second.get() == remove) {
    next->erase(it);
  }
  return next;
}

std::function<void()> Pipeline::Watch(const std::string& camera, WatchFn fn) {
  auto w = std::make_shared<const Watcher>(Watcher{std::move(fn)});
  std::shared_ptr<Camera> cam;
  {
    std::lock_guard lock(mu_);
    SetWatcher(camera, w, nullptr);
    if (auto it = cams_.find(camera); it != cams_.end()) cam = it->second;
  }
  if (cam) cam->WakeForWatch();
  // Holds its watcher weakly: a replaced or stopped watcher is not kept
  // alive by its stop function, and one gone is no one's entry.
  return [this, camera, weak = std::weak_ptr<const Watcher>(w)] {
    std::lock_guard lock(mu_);
    if (std::shared_ptr<const Watcher> mine = weak.lock()) SetWatcher(camera, nullptr, mine.get());
  };
}

void Pipeline::SetWatcher(const std::string& camera, std::shared_ptr<const Watcher> add, const Watcher* remove) {
  shared_.watch.store(WithWatcher(shared_.watch.load(), camera, std::move(add), remove));
}

const track::Track* WatchedTrack(const img::Rect& box, const std::vector<track::Track>& tracks) {
  const track::Track* best = nullptr;
  float best_iou = 0.5f;  // to be exceeded
  for (const track::Track& t : tracks) {
    if (t.cls != int(detect::Class::kPerson)) continue;
    if (t.state != track::State::kTentative && t.state != track::State::kConfirmed) continue;
    const float iou = box.IoU(t.box);
    if (iou > best_iou) {
      best_iou = iou;
      best = &t;
    }
  }
  return best;
}

bool Camera::Watched() const {
  std::shared_ptr<const WatchMap> m = p_.watch.load();
  return m && m->contains(cfg_.id);
}

void Camera::WakeForWatch() {
  watch_wake_.store(true);
  wake_.Offer();
}

void Camera::FeedWatch(const std::vector<detect::Object>& dets, const std::vector<track::Track>& tracks,
                       const Analysed& f, int64_t now_ns) {
  std::shared_ptr<const WatchMap> m = p_.watch.load();
  if (!m) return;
  auto it = m->find(cfg_.id);
  if (it == m->end()) return;
  WatchFrame wf;
  wf.camera = cfg_.id;
  wf.time_ns = now_ns;
  wf.sd = f.pic;
  wf.hd = HDPicture(f.frame);
  wf.degrade = p_.degrade.Level();
  for (const detect::Object& d : dets) {
    if (d.cls != detect::Class::kPerson) continue;
    WatchPerson wp{d.box, d.score};
    if (const track::Track* best = WatchedTrack(d.box, tracks)) {
      wp.track_id = best->id;
      if (auto st = tracks_.find(best->id); st != tracks_.end() && st->second.face.acc) {
        const identify::Result& r = st->second.face.acc->Last();
        if (r.kind == identify::Kind::kKnown) wp.person_id = r.person_id;
      }
    }
    wf.persons.push_back(std::move(wp));
  }
  // The pointer to the map keeps this watcher alive while it runs.
  it->second->fn(wf);
}

}  // namespace tavrel::vision::pipeline
