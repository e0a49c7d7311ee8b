#include "worker/people/event_face_crop.h"

#include <algorithm>
#include <string>

#include "httpserver/reply.h"
#include "store/events.h"
#include "worker/events/event_faces.h"
#include "worker/hub/routes.h"
#include "worker/ruleset/event_access.h"

namespace tavrel::worker {

EventFaceCropResult EventFaceCrop(const httpserver::Request& r, store::Store& s, const std::filesystem::path& data_dir,
                                  std::string_view event_id, std::string_view face_id) {
  if (!ValidEventID(event_id) || !ValidFaceID(face_id)) return {.crop = {}, .status = 422};
  try {
    const store::Event event = store::GetEvent(s, event_id);
    // A viewer learns nothing of events of cameras outside its share, not
    // even that they exist.
    if (const Caller* viewer = ViewerOf(r);
        viewer != nullptr &&
        std::find(viewer->cameras.begin(), viewer->cameras.end(), event.did) == viewer->cameras.end()) {
      return {.crop = {}, .status = 404};
    }
    EventFaceList faces = EventFaces(s, data_dir, event);
    auto it = faces.crops.find(std::string(face_id));
    if (it == faces.crops.end()) return {.crop = {}, .status = 404};
    return {.crop = std::move(it->second), .status = 0};
  } catch (const std::exception&) {
    return {.crop = {}, .status = 404};
  }
}

void WriteEventFaceError(httpserver::ResponseWriter& w, int status) {
  if (status == 404) return httpserver::WriteError(w, 404, "not_found", "no such face");
  httpserver::WriteError(w, 422, "invalid_request", "event_id and face_id are required and well formed");
}

}  // namespace tavrel::worker
