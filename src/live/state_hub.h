// The process-wide hub of live state: keeps the latest camera and lock
// state, so that a "state" channel that opens later starts with the full
// picture, and hands every message to each registered channel that may see
// it (a shared viewer's channel asks its ViewFilter).
//
// Threads: every call may come from any thread; one mutex serialises them.
// Lock order: the hub's lock comes before a channel's; the filters run under
// the hub's lock and must not call back into the hub.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "live/queued_state_channel.h"
#include "live/stream_status.h"

namespace tavrel::live {

class Hub {
 public:
  // Events over this size, once encoded, are refused.
  static constexpr size_t kMaxEventBytes = 16384;

  // now_ms: Unix milliseconds, for lock revisions.
  explicit Hub(std::function<int64_t()> now_ms = nullptr);

  // Sends an event object to every channel subscribed to "events"; op is
  // "new", "update", "delete" or empty. Throws Error(kErrEventNotObject)
  // unless the event encodes to a JSON object of at most 16 KiB.
  void PublishEventOp(const json::Json& event, std::string_view op);
  void PublishEvent(const json::Json& event) { PublishEventOp(event, ""); }
  // Camera state; each sends a "camera" message only when what viewers see
  // changed (a stream status only by its state, retries and since_ms).
  void PublishStream(const std::string& did, const StreamStatus& status);
  void PublishCamera(const std::string& did, bool online);
  void PublishActivity(const std::string& did, const std::string& activity, int64_t locks_armed);
  // The camera's lock states with its current revision, to owners only;
  // an unchanged message is not sent again.
  void PublishLocks(const std::string& did, const json::Json& locks);
  // A new lock revision: the time in Unix ms, or one more than the last.
  void LocksEdited(const std::string& did);
  // Not remembered: owners only (alerts, layouts); control states also to
  // viewers admitted to the camera. layout is valid JSON, embedded as is.
  void PublishAlert(const std::string& id, const json::Json& alert);
  void PublishLayout(const std::string& layout_class, std::string_view layout);
  void PublishControl(const std::string& did, const std::string& kind, const json::Json& state);
  // Forgets cameras (state and lock messages) without telling anyone.
  void ForgetCamerasIf(const std::function<bool(const std::string&)>& gone);
  // Forgets every camera, lock message and lock revision.
  void ForgetCameras();
  size_t Listeners() const;

  // Registers a channel and queues the stored camera (and, for owners, lock)
  // state on it; a closed channel is not registered, so closing a channel
  // before removing it leaves nothing behind.
  void Add(const std::shared_ptr<QueuedStateChannel>& channel);
  void Remove(const StateChannel* channel);

 private:
  struct CameraState {
    bool online = false;
    std::string activity;
    int64_t locks_armed = 0;
    std::optional<StreamStatus> stream;
  };

  void SetCameraLocked(const std::string& did, CameraState state);
  // Keyed state for owners, and for viewers admitted to did when not empty.
  void QueueLocked(std::string_view topic, const std::string& id, const std::string& message,
                   const std::string& admitted_did);

  const std::function<int64_t()> now_ms_;
  mutable std::mutex mu_;
  std::set<std::shared_ptr<QueuedStateChannel>> channels_;
  std::map<std::string, CameraState> cameras_;
  std::map<std::string, std::string> locks_;  // did -> last "locks" message
  std::map<std::string, int64_t> lock_revs_;
};

}  // namespace tavrel::live
