// A camera's lock watching: commands from other tasks, the monitor fed
// with each frame's detections and tracks, and what it decides reported.
#include <fmt/format.h>

#include "vision/pipeline/camera.h"

namespace tavrel::vision::pipeline {
namespace {

constexpr int64_t kMs = 1'000'000;

}  // namespace

bool Camera::SetLocks(std::vector<lock::Lock> locks, lock::References refs) {
  if (lock_cmds_.PutSetLocks(std::move(locks), std::move(refs))) return true;
  p_.cfg.logf(fmt::format("pipeline: {}: lock command queue full", cfg_.id));
  return false;
}

bool Camera::Rereference(std::string lock_id) {
  if (lock_cmds_.PutRereference(std::move(lock_id))) return true;
  p_.cfg.logf(fmt::format("pipeline: {}: lock command queue full", cfg_.id));
  return false;
}

void Camera::PublishStatuses() {
  lock_status_.store(std::make_shared<const std::vector<lock::Status>>(locks_.Statuses()));
}

void Camera::ApplyLockCmds(int64_t now_ns) {
  lock_cmds_.Take(cmds_);
  for (const LockCommand& c : cmds_) {
    c.Apply(locks_, now_ns / kMs);
    PublishStatuses();
  }
  cmds_.clear();  // lets go of the reference pictures
}

void Camera::WatchLocks(const std::vector<detect::Object>& dets, const std::vector<track::Track>& tracks, bool global,
                        bool idle, const Analysed& f, int64_t now_ns) {
  if (lock_status_.load()->empty()) return;  // no locks
  const int64_t w = f.pic->w(), h = f.pic->h();
  std::vector<lock::Object> objects;
  objects.reserve(dets.size());
  for (const detect::Object& d : dets) {
    objects.push_back(lock::Object{NormalisedLockBox(d.box, w, h), std::string(d.label), d.score});
  }
  std::vector<lock::Track> ltracks;
  for (const track::Track& t : tracks) {
    if (t.state != track::State::kConfirmed) continue;
    auto it = tracks_.find(t.id);
    if (it != tracks_.end()) ltracks.push_back(LockTrackOf(t, it->second, w, h));
  }
  lock::UpdateResult r = locks_.Update(now_ns / kMs, *f.pic, objects, ltracks, global, idle);
  for (const lock::Event& e : r.events) {
    Observation o = Observed(kind::kLockEvent, e.at_ms * kMs);
    o.track_id = e.track_id;
    o.person_id = e.person_id;
    o.lock = LockInfo{
        .id = e.lock_id, .event = std::string(lock::EventKindName(e.kind)), .shift = e.shift, .meters = e.meters};
    o.frame = f.pic;
    Emit(std::move(o));
  }
  if (!people_.Paused(now_ns)) {
    std::vector<lock::PersonNear> near = locks_.People();
    if (people_.Due(now_ns, near.empty())) {
      Observation o = Observed(kind::kLockPeople, now_ns);
      o.people = std::move(near);
      p_.Emit(std::move(o));
    }
  }
  if (!r.changed) return;
  LockStatusList before = lock_status_.load();
  PublishStatuses();
  for (const lock::Status& s : ChangedStates(*before, *lock_status_.load())) {
    Observation o = Observed(kind::kLockState, now_ns);
    o.lock = LockInfo{.id = s.lock_id, .state = std::string(lock::StateName(s.state))};
    p_.Emit(std::move(o));
  }
}

}  // namespace tavrel::vision::pipeline
