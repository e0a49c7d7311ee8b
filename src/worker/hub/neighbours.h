// What the worker's features use of features built elsewhere: the
// viewers' state hub, analysis, the rules' lock firing and the event tee.
// One interface, so each of those features replaces its part when it lands; StandInNeighbours does nothing
// meanwhile. The state hub's part is HubNeighbours (hub_neighbours.h),
// which the worker puts in front of the others.
//
// Threads: any; called with no lock of the calling service held.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "live/gate.h"
#include "live/stream_status.h"

namespace tavrel::store {
struct Camera;
struct StoredLock;
}  // namespace tavrel::store
namespace tavrel::provider {
class Provider;
}

namespace tavrel::worker {

// What a provider is asked for ("hd", "sd" or a numbered level "0".."5")
// and the stream's class for the viewer ("hd" or "sd"); probed when the
// level came from the camera's stream probe.
struct Level {
  std::string level;
  std::string quality;
  bool probed = false;
};

using CameraPredicate = std::function<bool(const std::string& camera_id)>;

class Neighbours {
 public:
  virtual ~Neighbours() = default;
  virtual void PublishCamera(const std::string& camera_id, bool online) = 0;
  virtual void ForgetCamerasIf(const CameraPredicate& accept) = 0;
  // Hands the rules a camera event; returns when they have run.
  virtual void LockEvent(const std::string& camera_id, const std::string& event, const std::string& event_id,
                         int64_t at_ms) = 0;
  // Passes an event object on to live viewers.
  virtual void PublishEvent(const json::Json& event) = 0;
  // Publishes a camera's combined stream status to viewers (the state hub).
  virtual void PublishStream(const std::string& /*camera_id*/, const live::StreamStatus& /*status*/) {}
  // Restarts analysis of a camera whose stream levels changed.
  virtual void RestartCamera(const std::string& /*camera_id*/) {}
  // Hands a stored layout to the owner's state channels (the state hub;
  // nothing until that lands).
  virtual void PublishLayout(const std::string& /*layout_class*/, const std::string& /*layout_json*/) {}
  // Object locks, after the camera's view changed (a new motor home): the
  // lock drops its reference picture and learns it again; throws the
  // lock's decode or store error.
  virtual void RenewLockReference(const store::StoredLock& /*lock*/) {}
  // Hands the camera's armed locks to the analysis when it runs.
  virtual void PushLocks(const std::string& /*camera_id*/) {}
};

// Does nothing; tests override what they watch.
class StandInNeighbours : public Neighbours {
 public:
  void PublishCamera(const std::string&, bool) override {}
  void ForgetCamerasIf(const CameraPredicate&) override {}
  void LockEvent(const std::string&, const std::string&, const std::string&, int64_t) override {}
  void PublishEvent(const json::Json&) override {}
};

}  // namespace tavrel::worker
