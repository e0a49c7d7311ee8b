// The worker's side of the viewers' state hub: the worker's neighbours
// with the hub in place (camera, stream, layout and camera-forgetting calls
// and plain events go to the engine's live::Hub), and the event tee's way
// into it. What other features do for the worker (analysis, lock firing)
// still goes to the neighbours given as `rest`.
//
// Threads: any; the hub serialises itself. The hub must outlive both
// classes (the worker's engine does: it closes after every task that
// publishes has been joined).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "worker/hub/neighbours.h"
#include "worker/recorder/recording_tee.h"

namespace tavrel::live {
class Hub;
}

namespace tavrel::worker {

class HubNeighbours final : public Neighbours {
 public:
  HubNeighbours(live::Hub& hub, std::shared_ptr<Neighbours> rest) : hub_(hub), rest_(std::move(rest)) {}

  void PublishCamera(const std::string& camera_id, bool online) override;
  void ForgetCamerasIf(const CameraPredicate& accept) override;
  // Throws the hub's refusal (live::kErrEventNotObject).
  void PublishEvent(const json::Json& event) override;
  void PublishStream(const std::string& camera_id, const live::StreamStatus& status) override;
  // layout_json must be valid JSON: it is embedded unchanged.
  void PublishLayout(const std::string& layout_class, const std::string& layout_json) override;

  void LockEvent(const std::string& camera_id, const std::string& event, const std::string& event_id,
                 int64_t at_ms) override {
    rest_->LockEvent(camera_id, event, event_id, at_ms);
  }
  void RestartCamera(const std::string& camera_id) override { rest_->RestartCamera(camera_id); }
  void RenewLockReference(const store::StoredLock& lock) override { rest_->RenewLockReference(lock); }
  void PushLocks(const std::string& camera_id) override { rest_->PushLocks(camera_id); }

 private:
  live::Hub& hub_;
  const std::shared_ptr<Neighbours> rest_;
};

// The event tee's hub: events with their operation, refused by the hub's
// own checks (live::kErrEventNotObject).
class HubEvents final : public EventHub {
 public:
  explicit HubEvents(live::Hub& hub) : hub_(hub) {}
  void PublishEventOp(const json::Json& event, std::string_view op) override;

 private:
  live::Hub& hub_;
};

}  // namespace tavrel::worker
