// What differs between the legacy camera models: the TUTK login, whether the
// ICAM challenge follows it, and the commands that start and stop the media.
// Pure tables: no I/O.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tutk/session.h"
#include "xiaomi/legacy/camera_url.h"

namespace tavrel::xiaomi::legacy {

struct Login {
  std::string user;
  std::string password;  // secret
};

// The TUTK login for the URL: for a signed camera, the JSON user name with
// the hub's public key and the cloud's signature and no password; otherwise
// by model. Throws kErrUnsupportedModel (": <model>") for other models.
Login LoginFor(const CameraUrl& url);

// Whether the model answers the ICAM challenge after the TUTK login.
bool NeedsIcamLogin(std::string_view model);

// The commands that start the media at `quality` ("hd", "sd", "fhd", "auto",
// empty, or text the model's command takes as it is), in sending order.
// Throws kErrUnsupportedModel (": <model>") for models without them.
std::vector<tutk::Command> StartCommands(std::string_view model, std::string_view quality);

// The commands that stop the media, the same for every model.
std::vector<tutk::Command> StopCommands();

}  // namespace tavrel::xiaomi::legacy
