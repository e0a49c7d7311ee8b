// What two-way talk needs of the cameras and sessions side of the hub, and
// no more: a narrow seam so the talk service does not reach into the hub.
// The hub implements it (cameras/camera_talk.h).
//
// Threads: any; Open may block on the camera. The talk service holds none
// of its locks while calling.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "provider/provider.h"

namespace tavrel::live {
class RtcSession;
class Stream;
}  // namespace tavrel::live
namespace tavrel::store {
struct Camera;
}

namespace tavrel::worker {

class GrantView;

class TalkCameras {
 public:
  // A camera's speaker side: its provider's talker, the camera as the
  // provider knows it and its shared stream.
  struct Line {
    provider::Talker* talker = nullptr;
    provider::Camera camera;
    std::shared_ptr<live::Stream> stream;
  };

  virtual ~TalkCameras() = default;
  // The speaker the stored camera's capabilities describe; none without.
  virtual std::optional<provider::Talk> TalkOf(const store::Camera& row) = 0;
  // The live or relayed session of the id when it belongs to the asker's
  // party (null asker: the owner); else null.
  virtual std::shared_ptr<live::RtcSession> Session(const std::string& id, const GrantView* asker) = 0;
  // The camera's line: the running stream, else the SD one. Throws
  // provider::kErrNoControl when its provider has no talker, the store's
  // error for an unknown camera, or the stream's.
  virtual Line Open(const std::string& did) = 0;
};

}  // namespace tavrel::worker
