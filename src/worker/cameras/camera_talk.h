// The cameras' side of two-way talk: answers the talk service from the
// hub's providers, capabilities, shared streams and live sessions.
//
// Threads: any; Open blocks on the camera. No lock of its own.
#pragma once

#include "worker/talk/talk_cameras.h"

namespace tavrel::worker {

class Worker;

class CameraTalk final : public TalkCameras {
 public:
  // The worker owns the cameras and sessions and outlives this.
  explicit CameraTalk(Worker& cameras) : cameras_(cameras) {}
  std::optional<provider::Talk> TalkOf(const store::Camera& row) override;
  std::shared_ptr<live::RtcSession> Session(const std::string& id, const GrantView* asker) override;
  Line Open(const std::string& did) override;

 private:
  Worker& cameras_;
};

}  // namespace tavrel::worker
