#include "worker/events/event_faces.h"

#include <sys/stat.h>

#include <algorithm>

#include "analysis/pictures.h"
#include "base/files.h"
#include "base/json.h"
#include "httpserver/reply.h"
#include "store/review.h"
#include "worker/events/crop_quality.h"

namespace tavrel::worker {

namespace {

constexpr std::string_view kEventPrefix = "evt_";
constexpr std::string_view kFacePrefix = "fac_";
constexpr size_t kHexDigits = 16;

bool HexTail(std::string_view id, std::string_view prefix) {
  if (id.size() != prefix.size() + kHexDigits || id.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(id.begin() + long(prefix.size()), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

json::Json FaceItemJson(const FaceItem& item) {
  return {{"face_id", item.face_id},
          {"event_id", item.event_id},
          {"track_id", item.track_id},
          {"did", item.did},
          {"ts_ms", item.ts_ms},
          {"quality", item.quality},
          {"reason", item.reason.empty() ? json::Json(nullptr) : json::Json(item.reason)},
          {"suggested", item.suggested},
          {"thumb_url", item.thumb_url}};
}

std::string FaceIDOf(std::string_view event_id) {
  if (!HexTail(event_id, kEventPrefix)) return "";
  return std::string(kFacePrefix) + std::string(event_id.substr(kEventPrefix.size()));
}

bool ValidFaceID(std::string_view face_id) { return HexTail(face_id, kFacePrefix); }

std::optional<TrackCrop> TrackFace(const std::filesystem::path& data_dir, const std::string& snapshot, int64_t start_ms,
                                   int64_t end_ms) {
  if (snapshot.empty() || !analysis::SnapshotPath(data_dir, snapshot)) return std::nullopt;
  const std::string face = analysis::FacePathOf(snapshot);
  const auto path = analysis::SnapshotPath(data_dir, face);
  if (!path) return std::nullopt;
  std::optional<std::string> bytes;
  try {
    // Opened element by element without following links, and capped.
    bytes = base::ReadInside(data_dir, face, kMaxCropBytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!bytes) return std::nullopt;
  TrackCrop crop{base::Bytes(bytes->begin(), bytes->end()), end_ms};
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) {
    const int64_t mtime_ms = int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    // The crop is rewritten while the track lasts: its time lies within it.
    crop.ts_ms = std::clamp(mtime_ms, start_ms, std::max(start_ms, end_ms));
  }
  return crop;
}

void SuggestFaces(std::vector<FaceItem>& items) {
  std::vector<FaceItem*> usable;
  for (auto& item : items) {
    if (item.reason.empty()) usable.push_back(&item);
  }
  std::stable_sort(usable.begin(), usable.end(),
                   [](const FaceItem* a, const FaceItem* b) { return a->quality > b->quality; });
  for (size_t i = 0; i < usable.size() && i < kSuggestedFaces; ++i) usable[i]->suggested = true;
}

EventFaceList EventFaces(store::Store& s, const std::filesystem::path& data_dir, const store::Event& event) {
  std::vector<store::Event> rows = store::Members(s, event.id);
  if (rows.empty()) rows.push_back(event);
  EventFaceList out;
  for (const auto& row : rows) {
    auto crop = TrackFace(data_dir, row.snapshot, row.start_ms, row.end_ms);
    const std::string face_id = FaceIDOf(row.id);
    if (!crop || face_id.empty()) continue;
    const CropGrade grade = CropQuality(crop->bytes);
    out.items.push_back(FaceItem{.face_id = face_id,
                                 .event_id = event.id,
                                 .track_id = row.id,
                                 .did = row.did,
                                 .ts_ms = crop->ts_ms,
                                 .quality = grade.quality,
                                 .reason = grade.reason,
                                 .suggested = false,
                                 .thumb_url = "/v1/events/" + event.id + "/faces/" + face_id + "/thumb"});
    out.crops[face_id] = std::move(crop->bytes);
  }
  SuggestFaces(out.items);
  return out;
}

bool NoQuery(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  if (r.query.empty()) return true;
  httpserver::WriteError(w, 422, "invalid_request", "no parameters");
  return false;
}

}  // namespace tavrel::worker
