#include "worker/people/sample_capture.h"

#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "camid/camid.h"
#include "httpserver/reply.h"
#include "store/cameras.h"
#include "vision/gallery/store.h"
#include "worker/hub/routes.h"
#include "worker/people/gallery_error.h"
#include "worker/people/gallery_id.h"
#include "worker/people/sample_picture.h"
#include "worker/shares/viewer_entry.h"

namespace tavrel::worker {

using httpserver::WriteError;

void SampleCapture::BindRoutes(RouteBindings& b) {
  b.Bind("POST", "/v1/people/{pid}/samples/capture", this, &SampleCapture::HandleSampleCapture);
}

void SampleCapture::HandleSampleCapture(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::optional<std::string> did, type;
  std::optional<int64_t> seconds;
  if (!httpserver::Decode(w, r, [&](const json::Json& v) {
        json::ObjectReader body(v);
        did = body.Optional<std::string>("did");
        type = body.Optional<std::string>("type");
        seconds = body.Optional<int64_t>("seconds");
        body.Finish();
      })) {
    return;
  }
  const auto pid = PersonID(w, r);
  if (!pid) return;
  if (!type || !IsSampleType(*type)) {
    return WriteError(w, 422, "invalid_request", "type must be face, body, skeleton or gait");
  }
  if (*type != "face" || seconds) {
    return WriteError(w, 422, "unsupported_type", "only face samples from a single frame can be taken so far");
  }
  const std::string why = o_.vision_why ? o_.vision_why() : "";
  const auto g = o_.gallery ? o_.gallery() : nullptr;
  if (!g) {
    return WriteError(w, 503, "analysis_unavailable", "recognition models are not loaded on this mini PC",
                      {{"reason", why}});
  }
  try {
    (void)g->GetPerson(*pid);
  } catch (const std::exception& e) {
    return GalleryError(w, "samples", "person", e, why);
  }
  const auto [camera, valid] = camid::Normalize(did.value_or(""));
  if (!did || !valid) return WriteError(w, 422, "invalid_request", "did is malformed");
  if (!MayViewCamera(w, r, camera)) return;
  bool enabled = false;
  try {
    enabled = store::GetCamera(*o_.store, camera).enabled;
  } catch (const std::exception&) {
    // a camera the store does not hold, or cannot read, is not enabled
  }
  if (!enabled) return WriteError(w, 422, "invalid_request", "did is not an enabled camera of this mini PC");
  KeyframePicture picture = o_.keyframe(r.stop, camera);
  if (picture.status != 0) return WriteError(w, picture.status, picture.code, "no picture from the camera");
  if (!CheckSamplePicture(w, picture.jpeg)) return;
  gallery::Sample sample;
  try {
    sample = g->AddSample(*pid, "face", picture.jpeg, "camera", "user");
  } catch (const std::exception& e) {
    return GalleryError(w, "samples", "person", e, why);
  }
  log::Info("sample captured",
            {{"person_id", *pid}, {"sample_id", sample.id}, {"did", camera}, {"bytes", int64_t(picture.jpeg.size())}});
  httpserver::WriteJson(w, 201, sample);
}

}  // namespace tavrel::worker
