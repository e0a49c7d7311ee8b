// What the hub's other features use of the cameras, and no more: a
// camera's provider, its shared streams, its stream status and what it can
// do. The cameras service (cameras.h) implements it; a feature that takes
// this instead of the service is built and tested with a fake.
//
// Threads: any. Calls take only the cameras' own locks, briefly, and never
// dial or wait; a caller may hold its own lock across them unless it is a
// lock the cameras call back under (they call none).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "live/stream_status.h"
#include "provider/provider.h"

namespace tavrel::live {
class Stream;
}
namespace tavrel::store {
struct Camera;
}

namespace tavrel::worker {

class CameraAccess {
 public:
  virtual ~CameraAccess() = default;
  // The provider whose id is the provider part of the camera id ("mihome"
  // for a bare id); null for an unknown provider word.
  virtual provider::Provider* ProviderOf(std::string_view camera_id) const = 0;
  // The shared stream of a camera for a quality ("hd", "sd", "" = "hd").
  // Throws live::StreamError camera_not_found, xiaomi_not_signed_in or
  // camera_offline. Never dials.
  virtual std::shared_ptr<live::Stream> Source(std::string_view camera_id, std::string_view quality) = 0;
  // The camera's connected shared stream, any but SD first; null for none.
  virtual std::shared_ptr<live::Stream> RunningStream(const std::string& camera_id) = 0;
  // The combined status of the camera's streams (see Cameras::CameraStream).
  virtual live::StreamStatus CameraStream(const std::string& camera_id) = 0;
  // What the stored camera can do: its provider's answer overruled by the
  // saved probe, with the stream levels of its stream probe.
  virtual provider::Capabilities CapabilitiesOf(const store::Camera& row) = 0;
  // The enabled cameras with their online flags; throws the store's error.
  virtual std::vector<provider::Camera> EnabledCameras() = 0;
};

}  // namespace tavrel::worker
