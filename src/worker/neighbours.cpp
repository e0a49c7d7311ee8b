#include "worker/neighbours.h"

#include <iterator>

namespace tavrel::worker {

Level StandInNeighbours::ResolveLevel(provider::Provider&, std::string_view quality, const store::Camera&) {
  std::string q = quality.empty() ? "hd" : std::string(quality);
  return Level{q, q, false};
}

std::shared_ptr<live::Gate> StandInNeighbours::GateOf(const std::string& camera_id) {
  std::lock_guard lock(mu_);
  auto& gate = gates_[camera_id];
  if (!gate) gate = std::make_shared<live::Gate>();
  return gate;
}

void StandInNeighbours::ForgetCamerasIf(const CameraPredicate& accept) {
  // The gates of forgotten cameras go too, so the map stays as small as
  // the camera list.
  std::lock_guard lock(mu_);
  std::erase_if(gates_, [&](const auto& entry) { return accept(entry.first); });
}

}  // namespace tavrel::worker
