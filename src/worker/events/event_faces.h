// The faces of an event: the face crop the engine keeps beside each track's
// picture, graded and ranked, as the face routes, the people of an event
// and the tags read them.
//
// A face is named by its track's row: "fac_" and the 16 hex digits of the
// row's "evt_" id. Nothing is cached: every call reads the crops again.
// Pure functions over the store and the files; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/json_fwd.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/events.h"
#include "store/store.h"

namespace tavrel::worker {

// Crops larger than this are not read (the gallery would refuse them as
// samples anyway).
inline constexpr size_t kMaxCropBytes = 10 * 1024 * 1024;
// At most this many faces are suggested.
inline constexpr size_t kSuggestedFaces = 3;

struct FaceItem {
  std::string face_id{};
  std::string event_id{};  // the event asked for (the displayed one)
  std::string track_id{};  // the row the crop belongs to
  std::string did{};
  int64_t ts_ms = 0;
  double quality = 0;
  std::string reason{};  // empty: none (null in JSON)
  bool suggested = false;
  std::string thumb_url{};
};

json::Json FaceItemJson(const FaceItem& item);

// "fac_" + the row id without "evt_"; empty for an id of another form.
std::string FaceIDOf(std::string_view event_id);
// "^fac_[0-9a-f]{16}$".
bool ValidFaceID(std::string_view face_id);

struct TrackCrop {
  base::Bytes bytes{};
  int64_t ts_ms = 0;  // when the kept face was seen
};

// The face crop beside a row's picture (FacePathOf of the snapshot, under
// data_dir). None when the snapshot is empty or refused by SnapshotPath,
// or the crop cannot be read (missing, a link, over kMaxCropBytes). Its
// time is the file's modification time kept within [start, max(start,
// end)]; end when the time cannot be read.
std::optional<TrackCrop> TrackFace(const std::filesystem::path& data_dir, const std::string& snapshot, int64_t start_ms,
                                   int64_t end_ms);

// Marks at most kSuggestedFaces items without a reason as suggested, the
// highest quality first (equal qualities in list order); the list keeps
// its order.
void SuggestFaces(std::vector<FaceItem>& items);

struct EventFaceList {
  std::vector<FaceItem> items{};
  std::map<std::string, base::Bytes> crops{};  // by face id
};

// The faces of the event's tracks (its members by start, then id; the row
// alone when it has none), graded and with suggestions. Throws only the
// store's failure.
EventFaceList EventFaces(store::Store& s, const std::filesystem::path& data_dir, const store::Event& event);

// True when the request carries no query; else answers 422 invalid_request
// "no parameters" and gives false.
bool NoQuery(httpserver::ResponseWriter& w, const httpserver::Request& r);

}  // namespace tavrel::worker
