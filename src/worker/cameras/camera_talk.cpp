#include "worker/cameras/camera_talk.h"

#include "live/stream.h"
#include "store/cameras.h"
#include "worker/cameras/camera_access.h"
#include "worker/cameras/camera_records.h"

namespace tavrel::worker {

std::optional<provider::Talk> CameraTalk::TalkOf(const store::Camera& row) { return cameras_.CapabilitiesOf(row).talk; }

std::shared_ptr<live::RtcSession> CameraTalk::Session(const std::string& id, const GrantView* asker) {
  return session_of_(id, asker);
}

TalkCameras::Line CameraTalk::Open(const std::string& did) {
  Line line;
  line.talker = dynamic_cast<provider::Talker*>(cameras_.ProviderOf(did));
  if (line.talker == nullptr) throw Error(provider::kErrNoControl);
  line.camera = LiveCamera(store::GetCamera(store_, did));
  line.stream = cameras_.RunningStream(did);
  if (!line.stream) line.stream = cameras_.Source(did, "sd");
  return line;
}

}  // namespace tavrel::worker
