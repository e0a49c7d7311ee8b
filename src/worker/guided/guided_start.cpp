// The start of a guided session: its checks in order, the session record,
// the frame watch and the session task.
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analysis/service.h"
#include "analysis/vision_setup.h"
#include "base/json.h"
#include "base/log.h"
#include "camid/camid.h"
#include "httpserver/reply.h"
#include "store/cameras.h"
#include "vision/gallery/index.h"
#include "vision/gallery/store.h"
#include "vision/guided/steps.h"
#include "worker/guided/guided_session.h"
#include "worker/hub/routes.h"
#include "worker/people/gallery_error.h"
#include "worker/people/gallery_id.h"
#include "worker/people/review_samples.h"
#include "worker/shares/viewer_entry.h"

namespace tavrel::worker {

using httpserver::WriteError;

namespace {

constexpr char kArea[] = "guided";

// The worker's own adapter over the loaded vision and the analysis service.
class StackVision final : public GuidedVision {
 public:
  StackVision(analysis::Vision& v, std::shared_ptr<analysis::Service> service) : v_(v), service_(std::move(service)) {}

  guided::Vision Vision() override {
    return {.faces = std::make_shared<guided::AnalyzerFaces>(*v_.faces),
            .pose = std::make_shared<guided::ModelPose>(*v_.pose),
            .embed = guided::EmbedOf(*v_.faces)};
  }
  std::function<void()> Watch(const std::string& did, vision::pipeline::WatchFn fn) override {
    return service_->Watch(did, std::move(fn));
  }

 private:
  analysis::Vision& v_;
  std::shared_ptr<analysis::Service> service_;
};

// The step table's row as the start reply lists it.
json::OrderedJson BucketJson(const guided::StepDef& d) {
  json::OrderedJson b = {
      {"key", d.key}, {"type", d.type}, {"need", d.need}, {"essential", d.essential}, {"guide", d.guide}};
  if (d.extra) b["extra"] = true;
  b["cue"] = d.cue;
  return b;
}

bool Listed(const std::vector<std::string>& keys, std::string_view key) {
  if (keys.empty()) return true;
  for (const auto& k : keys) {
    if (k == key) return true;
  }
  return false;
}

}  // namespace

GuidedStartBody ReadGuidedStart(const json::Json& v) {
  json::ObjectReader in(v);
  GuidedStartBody b;
  b.did = in.Optional<std::string>("did").value_or("");
  b.lang = in.Optional<std::string>("lang").value_or("");
  b.buckets = in.Optional<std::vector<std::string>>("buckets").value_or(std::vector<std::string>{});
  b.missing = in.Optional<bool>("missing").value_or(false);
  b.track_id = in.Optional<uint64_t>("track_id").value_or(0);
  in.Finish();
  return b;
}

std::string CheckGuidedStart(GuidedStartBody& body) {
  if (body.lang.empty()) body.lang = "en";
  if (body.lang != "en" && body.lang != "vi") return "lang must be en or vi";
  if (body.missing && !body.buckets.empty()) return "give buckets or missing, not both";
  for (const auto& key : body.buckets) {
    if (guided::StepOf(key) == nullptr) return "unknown bucket " + key;
  }
  return "";
}

void Guided::BindRoutes(RouteBindings& b) {
  b.Bind("POST", "/v1/people/{pid}/guided", this, &Guided::HandleGuidedStart);
  BindControlRoutes(b);
}

GuidedVisionChoice Guided::GuidedVisionFor() const {
  if (o_.guided_vision) return {o_.guided_vision, ""};
  analysis::Vision* v = o_.vision ? o_.vision() : nullptr;
  if (v == nullptr || !v->faces) {
    std::string why = o_.vision_why ? o_.vision_why() : "";
    return {nullptr, why.empty() ? "disabled" : why};
  }
  if (!v->pose) return {nullptr, v->pose_why.empty() ? "pose_off" : v->pose_why};
  auto service = o_.service ? o_.service() : nullptr;
  if (!service) return {nullptr, "disabled"};
  return {std::make_shared<StackVision>(*v, std::move(service)), ""};
}

void Guided::HandleGuidedStart(httpserver::ResponseWriter& w, httpserver::Request& r) {
  GuidedStartBody body;
  if (!httpserver::Decode(w, r, [&](const json::Json& v) { body = ReadGuidedStart(v); })) return;
  const auto pid = PersonID(w, r);
  if (!pid) return;
  if (const std::string refused = CheckGuidedStart(body); !refused.empty()) {
    return WriteError(w, 422, "invalid_request", refused);
  }
  const std::string why = o_.vision_why ? o_.vision_why() : "";
  const auto g = o_.gallery ? o_.gallery() : nullptr;
  if (!g) {
    return WriteError(w, 503, "analysis_unavailable", "the recognition models are not loaded on this mini PC",
                      {{"reason", why.empty() ? "disabled" : why}});
  }
  try {
    (void)g->GetPerson(*pid);
  } catch (const std::exception& e) {
    return GalleryError(w, kArea, "person", e, why);
  }
  const auto [did, valid] = camid::Normalize(body.did);
  if (!valid) return WriteError(w, 422, "invalid_request", "did is malformed");
  if (!MayViewCamera(w, r, did)) return;
  bool enabled = false;
  try {
    enabled = store::GetCamera(*o_.store, did).enabled;
  } catch (const std::exception&) {
    // a camera the store does not hold, or cannot read, is not enabled
  }
  if (!enabled) return WriteError(w, 422, "invalid_request", "did is not an enabled camera of this mini PC");
  const GuidedVisionChoice gv = GuidedVisionFor();
  if (!gv.vision) {
    return WriteError(w, 503, "analysis_unavailable", "the recognition models are not loaded on this mini PC",
                      {{"reason", gv.reason}});
  }
  if (o_.online && !o_.online(did).value_or(true)) {
    return WriteError(w, 503, "camera_offline", "the camera is offline");
  }
  std::vector<std::string> buckets = body.buckets;
  if (body.missing) {
    try {
      buckets = ReviewSamples(*g, *pid, g->ListSamples(*pid)).Missing();
    } catch (const std::exception& e) {
      return GalleryError(w, kArea, "person", e, why);
    }
    if (buckets.empty()) return WriteError(w, 409, "nothing_missing", "every angle is covered already");
  }

  guided::CoverageConfig cfg;
  if (const auto index = g->Index()) {
    for (const auto& p : index->people) {
      if (p.id != *pid) continue;
      if (const gallery::VectorSet* plain = p.Face("plain")) {
        for (size_t i = 0; i < plain->size(); ++i) cfg.profile.emplace_back((*plain)[i].begin(), (*plain)[i].end());
      }
      break;
    }
  }
  analysis::Vision* v = o_.vision ? o_.vision() : nullptr;
  const float reject = v != nullptr && v->faces ? v->faces->thresholds().reject : 0;
  const float match = v != nullptr && v->faces ? v->faces->thresholds().match : 0;
  cfg.profile_min = cfg.outlier_min = reject > 0 ? reject : 0.15f;
  cfg.face_match = match > 0 && !o_.face_embed ? match : 0.45f;
  cfg.buckets = buckets;
  cfg.person_id = *pid;
  cfg.target = body.track_id;
  const bool profile_check = !cfg.profile.empty();
  const int64_t now = o_.clock->NowMs();

  auto s = std::make_shared<GuidedSession>();
  s->id = NewGuidedID();
  s->person = *pid;
  s->did = did;
  s->lang = body.lang;
  s->viewer = ViewerKey(r);
  s->started = s->active = s->last_frame = s->log_at = now;
  s->m = guided::Coverage(now, std::move(cfg));
  try {
    s->vision = gv.vision->Vision();
  } catch (const std::exception&) {
    return WriteError(w, 503, "analysis_unavailable", "the recognition models are not loaded on this mini PC",
                      {{"reason", "model_error"}});
  }

  if (const auto running = o_.state->Claim(s)) {
    json::Json extra = json::Json::object();
    const Caller* viewer = ViewerOf(r);
    if (viewer == nullptr || running->viewer == s->viewer) extra["session_id"] = running->id;
    return WriteError(w, 409, "guided_busy", "a guided enrollment session is running on this mini PC", extra);
  }
  std::function<void()> stop;
  try {
    stop = gv.vision->Watch(did, [weak = std::weak_ptr<GuidedSession>(s)](const vision::pipeline::WatchFrame& f) {
      if (auto live = weak.lock()) OfferFrame(*live, f);
    });
  } catch (const std::exception& e) {
    o_.state->Release(*s);
    log::Info("guided enrollment not started", {{"did", did}, log::Err(e)});
    return WriteError(w, 503, "camera_offline", "the camera is not being analysed");
  }
  {
    std::lock_guard lock(s->mu);
    s->stop = std::move(stop);
    PublishLocked(*s, now, s->m.Tick(now));
  }
  s->has_task = true;
  try {
    o_.start([this, s](std::stop_token st) { RunGuided(st, s); });
  } catch (const std::exception& e) {
    s->task_done.Fire();
    End(*s, "canceled");
    return httpserver::InternalError(w, kArea, e);
  }

  json::OrderedJson rows = json::OrderedJson::array();
  for (const auto& d : guided::kSteps) {
    if (Listed(buckets, d.key)) rows.push_back(BucketJson(d));
  }
  const std::string listed = json::OrderedJson(buckets).dump();
  log::Info("guided enrollment started", {{"session_id", s->id},
                                          {"person_id", *pid},
                                          {"did", did},
                                          {"buckets", listed},
                                          {"profile_check", profile_check},
                                          {"target", body.track_id}});
  httpserver::WriteOrderedJson(w, 201,
                               {{"session_id", s->id},
                                {"person_id", *pid},
                                {"did", did},
                                {"lang", body.lang},
                                {"buckets", rows},
                                {"limit_ms", 240'000},
                                {"offer_after_ms", 60'000},
                                {"face_px", {{"min", 28}, {"good", 40}}},
                                {"profile_check", profile_check},
                                {"expires_at", (now + kGuidedIdleMs) / 1000},
                                {"events_url", "/v1/guided/" + s->id + "/events"}});
}

}  // namespace tavrel::worker
