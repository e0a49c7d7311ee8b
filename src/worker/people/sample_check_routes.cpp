// The sample check and the self-test of SampleRoutes.
#include <optional>

#include "base/json.h"
#include "httpserver/multipart.h"
#include "httpserver/reply.h"
#include "store/events.h"
#include "vision/gallery/errors.h"
#include "vision/gallery/store.h"
#include "vision/guided/faces.h"
#include "worker/people/event_face_crop.h"
#include "worker/people/gallery_error.h"
#include "worker/people/gallery_id.h"
#include "worker/people/sample_check.h"
#include "worker/people/sample_picture.h"
#include "worker/people/sample_routes.h"
#include "worker/people/selftest.h"
#include "worker/shares/viewer_entry.h"

namespace tavrel::worker {

namespace {

using httpserver::WriteError;

constexpr const char* kOnePart = "one part, file, is expected";
constexpr const char* kMalformed = "malformed multipart body";

void Invalid(httpserver::ResponseWriter& w, std::string_view message) {
  WriteError(w, 422, "invalid_request", message);
}

// The one "file" part of a check upload, sniffed and its header checked
// before anything decodes it; none after answering.
std::optional<std::string_view> CheckUpload(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto boundary = httpserver::FormBoundary(r.headers.Value("Content-Type"));
  if (!boundary) {
    Invalid(w, kMalformed);
    return std::nullopt;
  }
  // A body over the route's limit comes without its bytes.
  const bool cut = r.BodyTooLarge();
  httpserver::FormReader reader(cut ? std::string_view() : std::string_view(r.Body()), *boundary, cut);
  std::optional<std::string_view> file;
  for (bool more = true; more;) {
    httpserver::FormPart part;
    switch (reader.Next(part)) {
      case httpserver::FormStatus::kPart:
        if (part.name != "file" || file) {
          Invalid(w, kOnePart);
          return std::nullopt;
        }
        if (part.body.size() > kMaxUploadBytes) {
          WriteError(w, 413, "too_large", "sample larger than 10 MB");
          return std::nullopt;
        }
        file = part.body;
        break;
      case httpserver::FormStatus::kEnd: more = false; break;
      case httpserver::FormStatus::kMalformed: Invalid(w, kOnePart); return std::nullopt;
      case httpserver::FormStatus::kCut:
        // The route's limit reached: a read that failed.
        Invalid(w, kMalformed);
        return std::nullopt;
    }
  }
  const std::string_view picture = file.value_or("");
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(picture.data()), picture.size());
  switch (Sniff(bytes)) {
    case Sniffed::kJpeg:
    case Sniffed::kPng: break;
    case Sniffed::kHeic:
      WriteError(w, 415, "unsupported_media_type", "HEIC is not supported yet; send JPEG or PNG");
      return std::nullopt;
    case Sniffed::kOther:
      WriteError(w, 415, "unsupported_media_type", "send a JPEG or PNG picture");
      return std::nullopt;
  }
  // The upload's own limits, so the extractor never decodes an absurd size.
  if (!PictureSizeOK(w, bytes)) return std::nullopt;
  return file;
}

}  // namespace

void SampleRoutes::HandleSampleCheck(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto pid = PersonID(w, r);
  if (!pid) return;
  base::Bytes picture;
  std::string source;
  if (httpserver::IsFormData(r.headers.Value("Content-Type"))) {
    const auto file = CheckUpload(w, r);
    if (!file) return;
    picture.assign(file->begin(), file->end());
    source = kCheckUpload;
  } else {
    std::string event_id, face_id;
    if (!DecodeTexts(w, r, {{"event_id", &event_id}, {"face_id", &face_id}})) return;
    EventFaceCropResult face = EventFaceCrop(r, *o_.store, o_.data_dir, event_id, face_id);
    if (face.status != 0) return WriteEventFaceError(w, face.status);
    picture = std::move(face.crop);
    source = kCheckEventFace;
  }
  const auto g = Gallery(w);
  if (!g) return;
  if (!HasPerson(w, *g, *pid)) return;
  CheckModels models{.extractor = o_.extractor ? o_.extractor() : nullptr,
                     .analyzer = o_.analyzer ? o_.analyzer() : nullptr,
                     .finder = o_.finder ? o_.finder() : nullptr};
  std::optional<guided::AnalyzerFaces> faces;
  if (models.finder == nullptr && models.analyzer != nullptr) models.finder = &faces.emplace(*models.analyzer);
  CheckResult result;
  try {
    result = CheckSample(r.stop, *g, models, *pid, source, picture);
  } catch (const std::exception& e) {
    if (IsSentinel(e, gallery::kErrNoExtractor)) {
      // The reason as recorded, even when empty.
      return WriteError(w, 503, "analysis_unavailable", "the recognition models are not loaded on this mini PC",
                        {{"reason", o_.vision_why ? o_.vision_why() : ""}});
    }
    return Fail(w, "person", e);
  }
  httpserver::WriteJson(w, 200, CheckResultJson(result));
}

void SampleRoutes::HandleSelfTest(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto pid = PersonID(w, r);
  if (!pid) return;
  const auto query = ParseSelfTestQuery(r.query);
  if (!query) return Invalid(w, "did and since_ms are required");
  // Before any event is read: the route table's camera check saw no did.
  if (!MayViewCamera(w, r, query->did)) return;
  const auto g = Gallery(w);
  if (!g) return;
  try {
    (void)g->GetPerson(*pid);
  } catch (const std::exception& e) {
    return GalleryError(w, "selftest", "person", e, o_.vision_why ? o_.vision_why() : "");
  }
  std::vector<store::Event> events;
  try {
    events = store::ListEvents(
        *o_.store, {.did = query->did, .from_ms = query->since_ms - kSelfTestLookBackMs, .limit = kSelfTestEvents});
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "selftest", e);
  }
  httpserver::WriteJson(w, 200, SelfTestReply(events, *pid, query->since_ms, o_.clock->NowMs()));
}

}  // namespace tavrel::worker
