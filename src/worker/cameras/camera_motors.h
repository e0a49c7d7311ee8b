// The cameras' side of motor control: answers the PTZ service's questions
// (does a camera turn, one step over its live connection) from the hub's
// providers, capabilities and shared streams.
//
// Threads: any; Step blocks on the camera. It holds no lock of its own and
// calls the hub with none of the PTZ service's held.
#pragma once

#include "worker/ptz/ptz_cameras.h"

namespace tavrel::worker {

class Worker;

class CameraMotors final : public PtzCameras {
 public:
  // The worker owns the cameras and outlives this.
  explicit CameraMotors(Worker& cameras) : cameras_(cameras) {}
  bool Turns(const store::Camera& row) override;
  provider::StepResult Step(std::stop_token stop, const std::string& did, const std::string& direction) override;

 private:
  Worker& cameras_;
};

}  // namespace tavrel::worker
