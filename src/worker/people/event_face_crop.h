// One face crop of an event, by event id and face id, for the sample check
// and the samples made from event faces. The crop path comes from the
// store's row and is read under the data directory only through
// SnapshotPath and base::ReadInside (event_faces.h); a share viewer reaches
// only events of the cameras of its share.
//
// Threads: any; reads the store and the files, holds no lock.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/encoding.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/store.h"

namespace tavrel::worker {

struct EventFaceCropResult {
  base::Bytes crop{};
  int status = 0;  // 0, or 422 (malformed ids) or 404 (no such face for this caller)
};

// The crop of face_id ("fac_" and the 16 hex digits of a track row of the
// event) among the faces of event_id ("evt_" and 16 lower-case hex
// digits). 404 also for an unreadable event row and for a share viewer
// whose share lacks the event's camera. Never throws.
EventFaceCropResult EventFaceCrop(const httpserver::Request& r, store::Store& s, const std::filesystem::path& data_dir,
                                  std::string_view event_id, std::string_view face_id);

// 404: not_found "no such face"; any other status: 422 invalid_request
// "event_id and face_id are required and well formed".
void WriteEventFaceError(httpserver::ResponseWriter& w, int status);

}  // namespace tavrel::worker
