// The cameras' side of motor control: answers the PTZ service's questions
// (does a camera turn, one step over its live connection) from the hub's
// providers, capabilities and shared streams.
//
// Threads: any; Step blocks on the camera. It holds no lock of its own and
// calls the cameras with none of the PTZ service's held.
#pragma once

#include "worker/ptz/ptz_cameras.h"

namespace tavrel::store {
class Store;
}

namespace tavrel::worker {

class CameraAccess;

class CameraMotors final : public PtzCameras {
 public:
  // Both outlive this.
  CameraMotors(CameraAccess& cameras, store::Store& store) : cameras_(cameras), store_(store) {}
  bool Turns(const store::Camera& row) override;
  provider::StepResult Step(std::stop_token stop, const std::string& did, const std::string& direction) override;

 private:
  CameraAccess& cameras_;
  store::Store& store_;
};

}  // namespace tavrel::worker
