// Commands to a Mi Home camera over the connection its stream already has:
// one motor step, and the camera's speaker. Only a MISS connection takes
// commands; a legacy TUTK connection does not.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "provider/provider.h"

namespace tavrel::provider::mihome {

// MISS motor operation of a direction: left 1, right 2, up 3, down 4; 0
// for another.
int MotorOperation(std::string_view direction);

// One step, the answer awaited 800 ms. Throws "mihome: direction <d>" for
// an unknown direction, kErrNoControl without a MISS connection, the
// command's error; no answer in time is answered false, not an error.
StepResult MotorStep(std::stop_token stop, const std::shared_ptr<live::Producer>& producer,
                     const std::string& direction);

// The camera's speaker for audio in `codec`, the answer awaited 3 s.
// Throws kErrNoControl without a MISS connection, kErrSpeakerBusy when the
// camera refuses, other errors unchanged.
std::unique_ptr<Speaker> OpenCameraSpeaker(std::stop_token stop, const std::shared_ptr<live::Producer>& producer,
                                           const std::string& codec);

}  // namespace tavrel::provider::mihome
