// What motor control needs of the cameras side of the hub, and no more: a
// narrow seam so the PTZ service is built and tested without the hub. The
// hub's cameras implement it (cameras/camera_motors.h); tests give a fake.
//
// Threads: any; calls may block on the camera (Step) but take no lock of
// the PTZ service, which holds none of its own while calling.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "provider/provider.h"

namespace tavrel::store {
struct Camera;
}

namespace tavrel::worker {

class PtzCameras {
 public:
  virtual ~PtzCameras() = default;
  // Whether the stored camera turns (its capabilities name a motor).
  virtual bool Turns(const store::Camera& row) = 0;
  // One motor step over the camera's live connection (the running stream,
  // else the SD one). Throws provider::kErrNoControl when the camera's
  // provider has no motor, Error "the camera connection is not up", the
  // store's error for an unknown camera, or the camera's own error.
  virtual provider::StepResult Step(std::stop_token stop, const std::string& did, const std::string& direction) = 0;
};

}  // namespace tavrel::worker
