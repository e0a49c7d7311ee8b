// The cameras' side of two-way talk: answers the talk service from the
// hub's providers, capabilities, shared streams and live sessions.
//
// Threads: any; Open blocks on the camera. No lock of its own.
#pragma once

#include <functional>

#include "worker/talk/talk_cameras.h"

namespace tavrel::store {
class Store;
}

namespace tavrel::worker {

class CameraAccess;

class CameraTalk final : public TalkCameras {
 public:
  // The session of an id when it belongs to the asker's party: a live
  // session, else the relay host's; null for none.
  using SessionOf = std::function<std::shared_ptr<live::RtcSession>(const std::string& id, const GrantView* asker)>;
  // The cameras and the store outlive this.
  CameraTalk(CameraAccess& cameras, store::Store& store, SessionOf session_of)
      : cameras_(cameras), store_(store), session_of_(std::move(session_of)) {}
  std::optional<provider::Talk> TalkOf(const store::Camera& row) override;
  std::shared_ptr<live::RtcSession> Session(const std::string& id, const GrantView* asker) override;
  Line Open(const std::string& did) override;

 private:
  CameraAccess& cameras_;
  store::Store& store_;
  SessionOf session_of_;
};

}  // namespace tavrel::worker
