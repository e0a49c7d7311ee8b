// What the camera manager feeds: a camera sink takes each analysed camera's
// SD frames (in the hub, the pipeline sink over the vision pipeline) and,
// when it offers HD, the HD frames the pipeline wishes for faces.
//
// Threading: Add and Remove are called from the camera's runner task; the
// push function Add gives, and PushHD, from the stream's delivery task (they
// must never block and should not allocate); the HD-demand and reopen
// callbacks the manager installs may be called from any task and never wait.
#pragma once

#include <functional>
#include <string>

#include "live/frame.h"

namespace tavrel::analysis {

// Pushes one SD access unit into the sink's camera.
using PushFn = std::function<void(const live::Frame&)>;
using HDDemandFn = std::function<void(const std::string& did, bool want)>;
using ReopenFn = std::function<void(const std::string& did, const std::string& reason)>;

class CameraSink {
 public:
  virtual ~CameraSink() = default;
  // (Re)creates the camera for this codec and gives its push function;
  // throws when the camera is refused (the runner retries at the next
  // keyframe).
  virtual PushFn Add(const std::string& did, const std::string& codec) = 0;
  // Takes the camera out; nothing when absent.
  virtual void Remove(const std::string& did) = 0;

  // HD for faces: a sink that takes HD frames says so here; the rest of the
  // HD calls are made only then.
  virtual bool TakesHD() const { return false; }
  virtual void PushHD(const std::string& /*did*/, const live::Frame& /*f*/) {}
  // Told when the HD subscription of a camera ends.
  virtual void ReleaseHD(const std::string& /*did*/) {}
  // The manager's callbacks; they reach cameras added afterwards.
  virtual void SetHDDemand(HDDemandFn /*fn*/) {}
  virtual void SetReopen(ReopenFn /*fn*/) {}
};

}  // namespace tavrel::analysis
