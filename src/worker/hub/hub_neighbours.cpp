#include "worker/hub/hub_neighbours.h"

#include "live/state_hub.h"

namespace tavrel::worker {

void HubNeighbours::PublishCamera(const std::string& camera_id, bool online) { hub_.PublishCamera(camera_id, online); }

void HubNeighbours::ForgetCamerasIf(const CameraPredicate& accept) { hub_.ForgetCamerasIf(accept); }

void HubNeighbours::PublishEvent(const json::Json& event) { hub_.PublishEvent(event); }

void HubNeighbours::PublishStream(const std::string& camera_id, const live::StreamStatus& status) {
  hub_.PublishStream(camera_id, status);
}

void HubNeighbours::PublishLayout(const std::string& layout_class, const std::string& layout_json) {
  hub_.PublishLayout(layout_class, layout_json);
}

void HubEvents::PublishEventOp(const json::Json& event, std::string_view op) { hub_.PublishEventOp(event, op); }

}  // namespace tavrel::worker
