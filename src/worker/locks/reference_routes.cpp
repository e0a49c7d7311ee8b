// The camera's reference pictures and the detections on them: answering
// the newest or a chosen lighting, taking a new one from the live camera,
// and listing the objects the detector finds.
#include "base/files.h"
#include "base/json.h"
#include "httpserver/reply.h"
#include "worker/locks/detections.h"
#include "worker/locks/lock_service.h"
#include "worker/media/picture_reply.h"

namespace tavrel::worker {
namespace {

constexpr char kOnlyLighting[] = "only lighting";
constexpr char kDayOrNight[] = "lighting is day or night";
constexpr char kNoReference[] = "no such reference";

bool OnlyLighting(const httpserver::QueryValues& query) {
  for (const auto& [k, v] : query) {
    if (k != "lighting") return false;
  }
  return true;
}

bool DayOrNight(const std::string& lighting) { return lighting == "day" || lighting == "night"; }

}  // namespace

analysis::RefDetections LockService::ReferenceDetections(std::stop_token stop, const std::string& did,
                                                         const std::string& lighting) {
  if (auto analysis = Analysis()) return analysis->ReferenceDetections(stop, did, lighting);
  return {};
}

void LockService::HandleReference(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!Owner(w, r)) return;
  const auto query = StrictQuery(r.query);
  if (!OnlyLighting(query)) return httpserver::WriteError(w, 422, "invalid_request", kOnlyLighting);
  std::string lighting = query.empty() ? "" : query.front().second;
  auto did = LockCamera(w, r);
  if (!did) return;
  if (lighting.empty()) {
    const json::Json view = pictures_.ReferenceJson(*did);
    if (!view.is_object()) return httpserver::WriteError(w, 404, "not_found", kNoReference);
    lighting = view["lighting"].get<std::string>();
  }
  if (!DayOrNight(lighting)) return httpserver::WriteError(w, 422, "invalid_request", kDayOrNight);
  std::optional<std::string> bytes;
  try {
    bytes = base::ReadFile(pictures_.ReferencePath(*did, lighting));
  } catch (const std::exception&) {
    bytes.reset();
  }
  if (!bytes) return httpserver::WriteError(w, 404, "not_found", kNoReference);
  WriteJPEG(w, base::Bytes(bytes->begin(), bytes->end()));
}

void LockService::HandleReferenceTake(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto did = OwnerCamera(w, r);
  if (!did) return;
  const KeyframePicture p = CaptureFrame(r.stop, *did);
  if (p.status != 0) return httpserver::WriteError(w, p.status, p.code, "no picture from the camera");
  try {
    pictures_.WriteCameraReference(*did, p.jpeg, p.captured_ms);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "reference", e);
  }
  PushLocks(*did);
  httpserver::WriteOrderedJson(w, 200, json::OrderedJson(pictures_.ReferenceJson(*did)));
}

void LockService::HandleDetections(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!Owner(w, r)) return;
  const auto query = StrictQuery(r.query);
  if (!OnlyLighting(query) || query.size() > 1) {
    return httpserver::WriteError(w, 422, "invalid_request", kOnlyLighting);
  }
  const std::string lighting = query.empty() ? "" : query.front().second;
  if (!lighting.empty() && !DayOrNight(lighting)) {
    return httpserver::WriteError(w, 422, "invalid_request", kDayOrNight);
  }
  auto did = LockCamera(w, r);
  if (!did) return;
  analysis::RefDetections found;
  try {
    found = ReferenceDetections(r.stop, *did, lighting);
  } catch (const std::exception&) {
    return httpserver::WriteError(w, 503, "analysis_failed", kMsgDetectorFailed);
  }
  httpserver::WriteOrderedJson(w, 200, json::OrderedJson(analysis::RefDetectionsJSON(found)));
}

}  // namespace tavrel::worker
