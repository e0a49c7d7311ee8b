#include "worker/cameras/camera_motors.h"

#include "live/stream.h"
#include "store/cameras.h"
#include "worker/cameras/camera_access.h"
#include "worker/cameras/camera_records.h"

namespace tavrel::worker {

bool CameraMotors::Turns(const store::Camera& row) { return cameras_.CapabilitiesOf(row).ptz.has_value(); }

provider::StepResult CameraMotors::Step(std::stop_token stop, const std::string& did, const std::string& direction) {
  auto* mover = dynamic_cast<provider::Mover*>(cameras_.ProviderOf(did));
  if (mover == nullptr) throw Error(provider::kErrNoControl);
  const store::Camera row = store::GetCamera(store_, did);
  std::shared_ptr<live::Stream> stream = cameras_.RunningStream(did);
  if (!stream) stream = cameras_.Source(did, "sd");
  std::shared_ptr<live::Producer> producer = stream->CurrentProducer();
  if (!producer) throw Error("the camera connection is not up");
  return mover->Step(stop, LiveCamera(row), producer, direction);
}

}  // namespace tavrel::worker
