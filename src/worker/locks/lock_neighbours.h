// The worker's neighbours with object locks in place: re-referencing a
// lock and handing a camera's locks over go to the locks service, camera
// events (camera_offline) to the lock events; the rest to the neighbours
// given.
//
// Threads: any; the service outlives this.
#pragma once

#include <memory>
#include <string>

#include "worker/hub/neighbours.h"
#include "worker/locks/lock_events.h"
#include "worker/locks/lock_service.h"

namespace tavrel::worker {

class LockNeighbours final : public Neighbours {
 public:
  // events may be null: camera events then go to rest.
  LockNeighbours(LockService& locks, LockEvents* events, std::shared_ptr<Neighbours> rest)
      : locks_(locks), events_(events), rest_(std::move(rest)) {}

  void PublishCamera(const std::string& camera_id, bool online) override { rest_->PublishCamera(camera_id, online); }
  void ForgetCamerasIf(const CameraPredicate& accept) override { rest_->ForgetCamerasIf(accept); }
  void LockEvent(const std::string& camera_id, const std::string& event, const std::string& event_id,
                 int64_t at_ms) override {
    if (events_ == nullptr) return rest_->LockEvent(camera_id, event, event_id, at_ms);
    events_->LockEvent({.did = camera_id, .event = event, .event_id = event_id, .at_ms = at_ms});
  }
  void PublishEvent(const json::Json& event) override { rest_->PublishEvent(event); }
  void PublishStream(const std::string& camera_id, const live::StreamStatus& status) override {
    rest_->PublishStream(camera_id, status);
  }
  void RestartCamera(const std::string& camera_id) override { rest_->RestartCamera(camera_id); }
  void PublishLayout(const std::string& layout_class, const std::string& layout_json) override {
    rest_->PublishLayout(layout_class, layout_json);
  }
  // Throws the lock's decode or store error.
  void RenewLockReference(const store::StoredLock& lock) override { locks_.RenewLockReference(lock); }
  void PushLocks(const std::string& camera_id) override { locks_.PushLocks(camera_id); }

 private:
  LockService& locks_;
  LockEvents* const events_;
  const std::shared_ptr<Neighbours> rest_;
};

}  // namespace tavrel::worker
