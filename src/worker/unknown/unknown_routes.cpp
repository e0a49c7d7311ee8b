#include "worker/unknown/unknown_routes.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "analysis/pictures.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/names.h"
#include "httpserver/reply.h"
#include "store/events.h"
#include "store/unknown_faces.h"
#include "vision/gallery/errors.h"
#include "vision/gallery/store.h"
#include "worker/checkin/checkin_state.h"
#include "worker/events/crop_quality.h"
#include "worker/events/enrol_after_tags.h"
#include "worker/events/event_faces.h"
#include "worker/media/picture_reply.h"
#include "worker/people/gallery_error.h"
#include "worker/people/gallery_id.h"
#include "worker/people/people_settings.h"
#include "worker/unknown/unknown_clusters.h"

namespace tavrel::worker {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::WriteError;

constexpr char kBase[] = "/v1/people/unknown/";
constexpr char kWhere[] = "unknown";
constexpr int kDefaultPage = 100;
constexpr int kMaxPage = 200;

bool ValidClusterID(std::string_view id) {
  constexpr std::string_view kPrefix = "unk_";
  if (id.size() != kPrefix.size() + 16 || id.substr(0, kPrefix.size()) != kPrefix) return false;
  return std::all_of(id.begin() + long(kPrefix.size()), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// "fac_X" -> "evt_X"; the caller has checked the face pattern.
std::string EventOfFace(std::string_view face_id) { return "evt_" + std::string(face_id.substr(4)); }

std::string FaceThumbURL(const std::string& cluster_id, const std::string& face_id) {
  return kBase + cluster_id + "/faces/" + face_id + "/thumb";
}

// Every entry a face id, none twice; an empty list passes.
bool DistinctFaceIDs(const std::vector<std::string>& ids) {
  std::set<std::string_view> seen;
  for (const auto& id : ids) {
    if (!ValidFaceID(id) || !seen.insert(id).second) return false;
  }
  return true;
}

// Whether the crop file beside the snapshot exists (no read).
bool HasFaceCrop(const std::filesystem::path& data_dir, const std::string& snapshot) {
  if (snapshot.empty() || !analysis::SnapshotPath(data_dir, snapshot)) return false;
  const auto path = analysis::SnapshotPath(data_dir, analysis::FacePathOf(snapshot));
  struct stat st {};
  return path && ::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ClusterFaces by cluster id, newest first within each.
std::map<std::string, std::vector<store::ClusterFace>> ClusterFaceRows(store::Store& s) {
  std::map<std::string, std::vector<store::ClusterFace>> out;
  for (auto& row : store::ClusterFaces(s)) out[row.cluster_id].push_back(std::move(row));
  return out;
}

struct AssignBody {
  std::optional<std::string> person_id;
  std::optional<std::string> name;
  bool consent = false;
  std::optional<std::vector<std::string>> faces;
  std::optional<std::vector<std::string>> exclude;
};

AssignBody ReadAssign(const json::Json& v) {
  json::ObjectReader r(v);
  AssignBody b;
  b.person_id = r.Optional<std::string>("person_id");
  b.name = r.Optional<std::string>("name");
  b.consent = r.Optional<bool>("consent").value_or(false);
  b.faces = r.Optional<std::vector<std::string>>("faces");
  b.exclude = r.Optional<std::vector<std::string>>("exclude");
  r.Finish();
  return b;
}

// The assignment's checks that need no state, in their order; answers the
// first that fails.
bool CheckAssign(ResponseWriter& w, const AssignBody& b) {
  if (b.faces && b.exclude) return WriteError(w, 422, "invalid_request", "faces or exclude"), false;
  if (b.faces && (b.faces->empty() || b.faces->size() > UnknownRoutes::kMaxFaces)) {
    return WriteError(w, 422, "invalid_request", "faces takes 1 to 20 faces"), false;
  }
  if (b.exclude && b.exclude->size() > UnknownRoutes::kMaxExclude) {
    return WriteError(w, 422, "invalid_request", "exclude takes at most 500 faces"), false;
  }
  if (!DistinctFaceIDs(b.faces.value_or(std::vector<std::string>{})) ||
      !DistinctFaceIDs(b.exclude.value_or(std::vector<std::string>{}))) {
    return WriteError(w, 422, "invalid_request", "faces and exclude must be distinct face ids"), false;
  }
  if (b.person_id.has_value() == b.name.has_value()) {
    return WriteError(w, 422, "invalid_request", "person_id or name"), false;
  }
  if (b.person_id && !ValidGalleryID("per", *b.person_id)) {
    return WriteError(w, 422, "invalid_request", "person_id is malformed"), false;
  }
  if (b.name && !base::ValidUserName(*b.name)) {
    return WriteError(w, 422, "invalid_request", "name must be 1 to 64 characters"), false;
  }
  if (b.name && !b.consent) {
    return WriteError(w, 422, "consent_required", "the person's consent is required"), false;
  }
  return true;
}

bool IsGalleryNotFound(const std::exception& e) { return IsSentinel(e, gallery::kErrNotFound); }

}  // namespace

void UnknownRoutes::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/people/unknown", this, &UnknownRoutes::HandleUnknown);
  b.Bind("GET", "/v1/people/unknown/{cid}/thumb", this, &UnknownRoutes::HandleUnknownThumb);
  b.Bind("POST", "/v1/people/unknown/{cid}/assign", this, &UnknownRoutes::HandleUnknownAssign);
  b.Bind("POST", "/v1/people/unknown/{cid}/unassign", this, &UnknownRoutes::HandleUnknownUnassign);
  b.Bind("DELETE", "/v1/people/unknown/{cid}", this, &UnknownRoutes::HandleUnknownDelete);
  b.Bind("GET", "/v1/people/unknown/{cid}/faces", this, &UnknownRoutes::HandleUnknownFaces);
  b.Bind("GET", "/v1/people/unknown/{cid}/faces/{fid}/thumb", this, &UnknownRoutes::HandleUnknownFaceThumb);
}

std::shared_ptr<gallery::Store> UnknownRoutes::Gallery() const {
  auto g = o_.gallery ? o_.gallery() : nullptr;
  if (!g) throw Error(gallery::kErrClosed);
  return g;
}

void UnknownRoutes::Fail(ResponseWriter& w, const std::exception& e) const {
  GalleryError(w, kWhere, "person", e, o_.vision_why ? o_.vision_why() : "");
}

std::optional<UnknownRoutes::Found> UnknownRoutes::ClusterParam(ResponseWriter& w, const Request& r) {
  std::string id = r.PathValue("cid");
  if (ValidClusterID(id)) {
    std::vector<std::string> members = o_.clusters->Members(id);
    if (!members.empty()) return Found{std::move(id), std::move(members)};
  }
  WriteError(w, 404, "not_found", "no such cluster");
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> UnknownRoutes::FaceCropOf(const std::string& event_id) {
  try {
    const store::Event e = store::GetEvent(*o_.store, event_id);
    auto crop = TrackFace(o_.data_dir, e.snapshot, e.start_ms, e.end_ms);
    if (!crop) return std::nullopt;
    return std::move(crop->bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void UnknownRoutes::HandleUnknown(ResponseWriter& w, Request&) {
  const bool available = o_.available && o_.available();
  std::string reason;
  if (!available) {
    reason = o_.vision_why ? o_.vision_why() : "";
    if (reason.empty()) reason = "disabled";
  }
  const bool enabled = PeopleSettings(*o_.store).cluster_unknown;
  std::map<std::string, std::vector<store::ClusterFace>> rows;
  try {
    rows = ClusterFaceRows(*o_.store);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, kWhere, e);
  }
  // The clusters are copied out under the lock; the crop files are looked
  // at after it is released.
  std::vector<UnknownClusters::Cluster> clusters = o_.clusters->Clusters(2);
  std::sort(clusters.begin(), clusters.end(),
            [](const auto& a, const auto& b) { return a.last_ms != b.last_ms ? a.last_ms > b.last_ms : a.id < b.id; });
  json::Json items = json::Json::array();
  for (const auto& c : clusters) {
    json::Json cameras = json::Json::array();
    json::Json thumbs = json::Json::array();
    std::set<std::string> dids;
    for (const auto& row : rows[c.id]) {
      if (dids.insert(row.did).second) {
        cameras.push_back({{"did", row.did}, {"name", o_.camera_name ? o_.camera_name(row.did) : ""}});
      }
      if (thumbs.size() < kListThumbs && HasFaceCrop(o_.data_dir, row.snapshot)) {
        thumbs.push_back(FaceThumbURL(c.id, FaceIDOf(row.event_id)));
      }
    }
    items.push_back({{"cluster_id", c.id},
                     {"count", c.n},
                     {"first_seen", c.first_ms / 1000},
                     {"last_seen", c.last_ms / 1000},
                     {"last_seen_ms", c.last_ms},
                     {"thumb_url", kBase + c.id + "/thumb"},
                     {"last_event_id", c.members.front()},
                     {"cameras", std::move(cameras)},
                     {"thumbs", std::move(thumbs)}});
  }
  httpserver::WriteJson(w, 200,
                        {{"items", std::move(items)},
                         {"next", nullptr},
                         {"enabled", enabled},
                         {"available", available},
                         {"reason", available ? json::Json(nullptr) : json::Json(reason)}});
}

void UnknownRoutes::HandleUnknownThumb(ResponseWriter& w, Request& r) {
  auto found = ClusterParam(w, r);
  if (!found) return;
  for (const auto& id : found->members) {
    if (auto crop = FaceCropOf(id)) return WriteJPEG(w, *crop);
  }
  WriteError(w, 404, "not_found", "no such face");
}

void UnknownRoutes::HandleUnknownAssign(ResponseWriter& w, Request& r) {
  AssignBody body;
  if (!httpserver::Decode(w, r, [&](const json::Json& v) { body = ReadAssign(v); })) return;
  if (!CheckAssign(w, body)) return;
  auto found = ClusterParam(w, r);
  if (!found) return;
  const std::set<std::string> members(found->members.begin(), found->members.end());
  for (const auto* list : {&body.faces, &body.exclude}) {
    for (const auto& face : list->value_or(std::vector<std::string>{})) {
      if (!members.contains(EventOfFace(face))) return WriteError(w, 404, "not_found", "no such face");
    }
  }

  // The faces, read before anything changes.
  std::vector<std::vector<uint8_t>> crops;
  if (body.faces) {
    for (const auto& face : *body.faces) {
      auto crop = FaceCropOf(EventOfFace(face));
      if (!crop) return WriteError(w, 404, "not_found", "no such face");
      crops.push_back(std::move(*crop));
    }
  } else {
    const auto& excluded = body.exclude.value_or(std::vector<std::string>{});
    const std::set<std::string> skip(excluded.begin(), excluded.end());
    for (const auto& id : found->members) {
      if (crops.size() == kChosenFaces) break;
      if (skip.contains(FaceIDOf(id))) continue;
      if (auto crop = FaceCropOf(id)) crops.push_back(std::move(*crop));
    }
  }

  std::shared_ptr<gallery::Store> g;
  gallery::Person person;
  const bool create = body.name.has_value();
  try {
    g = Gallery();
    person = create ? g->CreatePerson(*body.name, true) : g->GetPerson(*body.person_id);
  } catch (const std::exception& e) {
    return Fail(w, e);
  }
  if (create) log::Info("person created", {{"person_id", person.id}});
  std::vector<gallery::Sample> samples;
  std::vector<std::string> ids;
  for (const auto& crop : crops) {
    try {
      samples.push_back(g->AddSample(person.id, "face", crop, "event", "user"));
      ids.push_back(samples.back().id);
    } catch (const std::exception& e) {
      return Fail(w, e);
    }
  }
  std::optional<gallery::Job> job;
  if (!ids.empty()) {
    try {
      if (o_.enrolment == nullptr) throw Error(gallery::kErrNoExtractor);
      job = o_.enrolment->StartEnrollment(r.stop, person.id, ids);
    } catch (const std::exception& e) {
      // Without models the samples wait for a later enrolment.
      if (!IsSentinel(e, gallery::kErrNoExtractor)) return Fail(w, e);
    }
  }

  if (o_.before_rows) o_.before_rows();
  int64_t until_ms = 0;
  try {
    until_ms = o_.clusters->RecordAssignment(found->cluster_id, UnknownUndo{.rows = {},
                                                                            .samples = ids,
                                                                            .person = person.id,
                                                                            .created = create,
                                                                            .job = job ? job->id : "",
                                                                            .until_ms = 0});
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, kWhere, e);
  }
  o_.clusters->DropUnknown();
  try {
    person = g->GetPerson(person.id);
  } catch (const std::exception& e) {
    return Fail(w, e);
  }
  json::Json sample_views = json::Json::array();
  for (const auto& s : samples) sample_views.push_back(s);
  httpserver::WriteJson(w, create ? 201 : 200,
                        {{"person", person},
                         {"samples", std::move(sample_views)},
                         {"sample_ids", ids},
                         {"job", job ? json::Json(*job) : json::Json(nullptr)},
                         {"undo_until_ms", until_ms}});
}

void UnknownRoutes::HandleUnknownUnassign(ResponseWriter& w, Request& r) {
  if (!httpserver::Decode(
          w, r, [](const json::Json& v) { json::ObjectReader(v).Finish(); }, true))
    return;
  const std::string cluster_id = r.PathValue("cid");
  std::optional<UnknownUndo> record;
  if (ValidClusterID(cluster_id)) record = o_.clusters->TakeUndo(cluster_id);
  if (!record) return WriteError(w, 404, "not_found", "no such assignment");

  std::vector<std::string> deleted;
  bool person_deleted = false;
  int64_t count = 0;
  try {
    auto g = Gallery();
    if (!record->job.empty()) {
      try {
        g->CancelJob(record->job);
      } catch (const std::exception& e) {
        if (!IsGalleryNotFound(e)) throw;
      }
    }
    for (const auto& id : record->samples) {
      try {
        g->DeleteSample(id);
        deleted.push_back(id);
      } catch (const std::exception& e) {
        if (!IsGalleryNotFound(e)) throw;  // already gone: skipped
      }
    }
    if (record->created) {
      std::optional<size_t> left;
      try {
        left = g->ListSamples(record->person).size();
      } catch (const std::exception& e) {
        if (!IsGalleryNotFound(e)) throw;  // the person is already gone
      }
      if (left == 0u) {
        try {
          g->DeletePerson(record->person);
        } catch (const std::exception& e) {
          if (!IsGalleryNotFound(e)) throw;
        }
        store::UnlinkPerson(*o_.store, record->person);
        if (o_.checkin != nullptr) o_.checkin->ForgetPerson(record->person, true);
        if (o_.forgotten) o_.forgotten(record->person);
        person_deleted = true;
        log::Info("person deleted", {{"person_id", record->person}});
      }
    }
    if (o_.before_rows) o_.before_rows();
    count = o_.clusters->RestoreRows(record->rows);
  } catch (const std::exception& e) {
    // A repeated undo skips what is done already.
    o_.clusters->PutBackUndo(cluster_id, std::move(*record));
    return httpserver::InternalError(w, kWhere, e);
  }
  o_.clusters->DropUnknown();
  httpserver::WriteJson(
      w, 200,
      {{"cluster_id", cluster_id}, {"count", count}, {"samples_deleted", deleted}, {"person_deleted", person_deleted}});
}

void UnknownRoutes::HandleUnknownDelete(ResponseWriter& w, Request& r) {
  auto found = ClusterParam(w, r);
  if (!found) return;
  try {
    o_.clusters->ForgetCluster(found->cluster_id);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, kWhere, e);
  }
  w.WriteHeader(204);
}

void UnknownRoutes::HandleUnknownFaces(ResponseWriter& w, Request& r) {
  const httpserver::QueryValues query = StrictQuery(r.query);
  std::set<std::string> keys;
  for (const auto& [key, value] : query) {
    if ((key != "limit" && key != "before") || !keys.insert(key).second) {
      return WriteError(w, 422, "invalid_request", "only limit and before");
    }
  }
  const std::optional<int> limit = IntParam(query, "limit", kDefaultPage, 1, kMaxPage);
  if (!limit) return WriteError(w, 422, "invalid_request", "limit must be 1 to 200");
  const bool before = keys.contains("before");
  std::string before_face;
  for (const auto& [key, value] : query) {
    if (key == "before") before_face = value;
  }
  if (before && !ValidFaceID(before_face)) return WriteError(w, 422, "invalid_request", "before is a face id");
  auto found = ClusterParam(w, r);
  if (!found) return;
  std::vector<store::ClusterFace> rows;
  try {
    rows = std::move(ClusterFaceRows(*o_.store)[found->cluster_id]);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, kWhere, e);
  }
  size_t start = 0;
  if (before) {
    auto it = std::find_if(rows.begin(), rows.end(),
                           [&](const store::ClusterFace& row) { return FaceIDOf(row.event_id) == before_face; });
    if (it == rows.end()) return WriteError(w, 422, "invalid_request", "before is not a face of this cluster");
    start = size_t(it - rows.begin()) + 1;
  }
  std::vector<FaceItem> items;
  json::Json next = nullptr;
  for (size_t i = start; i < rows.size(); ++i) {
    if (items.size() == size_t(*limit)) {
      next = items.back().face_id;
      break;
    }
    const store::ClusterFace& row = rows[i];
    auto crop = TrackFace(o_.data_dir, row.snapshot, row.start_ms, row.end_ms);
    if (!crop) continue;
    const CropGrade grade = CropQuality(crop->bytes);
    const std::string face_id = FaceIDOf(row.event_id);
    items.push_back(FaceItem{.face_id = face_id,
                             .event_id = row.merged_into.empty() ? row.event_id : row.merged_into,
                             .track_id = row.event_id,
                             .did = row.did,
                             .ts_ms = crop->ts_ms,
                             .quality = grade.quality,
                             .reason = grade.reason,
                             .suggested = false,
                             .thumb_url = FaceThumbURL(found->cluster_id, face_id)});
  }
  SuggestFaces(items);
  json::Json list = json::Json::array();
  for (const auto& item : items) list.push_back(FaceItemJson(item));
  httpserver::WriteJson(w, 200, {{"items", std::move(list)}, {"next", std::move(next)}});
}

void UnknownRoutes::HandleUnknownFaceThumb(ResponseWriter& w, Request& r) {
  if (!NoQuery(w, r)) return;
  const std::string face_id = r.PathValue("fid");
  if (!ValidFaceID(face_id)) return WriteError(w, 404, "not_found", "no such face");
  auto found = ClusterParam(w, r);
  if (!found) return;
  const std::string event_id = EventOfFace(face_id);
  if (std::find(found->members.begin(), found->members.end(), event_id) != found->members.end()) {
    if (auto crop = FaceCropOf(event_id)) return WriteJPEG(w, *crop);
  }
  WriteError(w, 404, "not_found", "no such face");
}

}  // namespace tavrel::worker
