#include "worker/people/suggestions.h"

#include <algorithm>
#include <set>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/round.h"
#include "httpserver/query.h"
#include "httpserver/reply.h"
#include "store/cameras.h"
#include "store/events.h"
#include "vision/gallery/errors.h"
#include "vision/gallery/store.h"
#include "worker/events/crop_quality.h"
#include "worker/events/enrol_after_tags.h"
#include "worker/events/event_faces.h"
#include "worker/hub/principal.h"
#include "worker/hub/routes.h"
#include "worker/people/event_face_crop.h"
#include "worker/people/gallery_error.h"
#include "worker/people/gallery_id.h"
#include "worker/people/sample_check.h"
#include "worker/shares/grantview.h"

namespace tavrel::worker {
namespace {

using httpserver::WriteError;

constexpr const char* kNoModels = "the recognition models are not loaded on this mini PC";
constexpr const char* kBadQuery = "days 1–30, limit 1–100";
constexpr int64_t kDayMs = 24 * 3'600'000LL;


struct Suggestion {
  json::Json item;
  bool likely = false;
  float sort = 0;
  int64_t ts_ms = 0;
};

}  // namespace

std::optional<std::vector<float>> SuggestCache::Get(const std::string& face_id, const std::string& model) {
  std::lock_guard lock(mu_);
  auto it = map_.find(face_id + '\n' + model);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void SuggestCache::Put(const std::string& face_id, const std::string& model, std::vector<float> embedding) {
  std::lock_guard lock(mu_);
  if (map_.size() >= kMax) map_ = {};
  map_[face_id + '\n' + model] = std::move(embedding);
}

void SuggestCache::Clear() {
  std::lock_guard lock(mu_);
  map_ = {};
}

size_t SuggestCache::Size() {
  std::lock_guard lock(mu_);
  return map_.size();
}

std::optional<SuggestQuery> ParseSuggestQuery(std::string_view text) {
  SuggestQuery q;
  const httpserver::QueryValues pairs = httpserver::ParseQuery(text);
  // A pair that does not decode is left out by ParseQuery: refuse it here.
  if (pairs.size() != httpserver::RawQueryPairs(text)) return std::nullopt;
  std::set<std::string_view> seen;
  for (const auto& [key, value] : pairs) {
    if (!seen.insert(key).second) continue;  // the first value counts
    std::optional<int64_t> v;
    if (key == "days") v = httpserver::QueryDecimal(value, 1, 30);
    if (key == "limit") v = httpserver::QueryDecimal(value, 1, 100);
    if (!v) return std::nullopt;
    (key == "days" ? q.days : q.limit) = *v;
  }
  return q;
}

FromFacesBody DecodeFromFaces(const json::Json& v) {
  FromFacesBody out;
  json::ObjectReader body(v);
  for (json::Json& face : body.Items("faces")) {
    json::ObjectReader entry(std::move(face));
    FacePick p{entry.Optional<std::string>("event_id").value_or(""),
               entry.Optional<std::string>("face_id").value_or("")};
    entry.Finish();
    out.faces.push_back(std::move(p));
  }
  out.trust = body.Optional<bool>("trust").value_or(false);
  body.Finish();
  return out;
}

std::map<std::string, std::string> CameraNames(store::Store& s) {
  std::map<std::string, std::string> names;
  try {
    for (const store::Camera& c : store::Cameras(s)) names[c.did] = c.name;
  } catch (const std::exception&) {
    return {};
  }
  return names;
}

SuggestRoutes::SuggestRoutes(SuggestRoutesOptions options) : o_(std::move(options)), alarms_(*o_.clock) {}

void SuggestRoutes::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/people/{pid}/suggestions", this, &SuggestRoutes::HandleSuggestions);
  b.Bind("POST", "/v1/people/{pid}/samples/from-faces", this, &SuggestRoutes::HandleFromFaces);
}

void SuggestRoutes::HandleSuggestions(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto pid = PersonID(w, r);
  if (!pid) return;
  const auto query = ParseSuggestQuery(r.query);
  if (!query) return WriteError(w, 422, "invalid_request", kBadQuery);
  const int64_t days = query->days, limit = query->limit;
  const auto g = o_.gallery ? o_.gallery() : nullptr;
  try {
    if (!g) throw Error(gallery::kErrNoExtractor);
    (void)g->GetPerson(*pid);
  } catch (const std::exception& e) {
    return GalleryError(w, "suggestions", "person", e, Why());
  }
  const FaceEmbed embed = o_.embed ? o_.embed() : nullptr;
  if (!embed) {
    const std::string why = Why();
    return WriteError(w, 503, "analysis_unavailable", kNoModels, {{"reason", why.empty() ? "disabled" : why}});
  }
  std::vector<store::Event> events;
  try {
    events = store::ListEvents(*o_.store, {.from_ms = o_.clock->NowMs() - days * kDayMs, .limit = kMaxEvents});
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "suggestions", e);
  }
  const gallery::Thresholds t = g->thresholds().WithDefaults();
  const std::map<std::string, std::string> cameras = CameraNames(*o_.store);
  const std::string model = o_.model ? o_.model() : "";
  const Caller* viewer = ViewerOf(r);
  const GrantView* view = viewer != nullptr ? viewer->view.get() : nullptr;

  std::vector<Suggestion> found;
  int crops = 0;
  for (const store::Event& e : events) {
    if (crops >= kMaxCrops) break;
    if (e.kind.rfind("person", 0) != 0 || e.open || (!e.person_id.empty() && e.person_id != *pid)) continue;
    if (view != nullptr && !view->Allows(e.did)) continue;
    const auto crop = TrackFace(o_.data_dir, e.snapshot, e.start_ms, e.end_ms);
    if (!crop) continue;
    ++crops;
    const std::string face_id = FaceIDOf(e.id);
    std::optional<std::vector<float>> vec = cache_.Get(face_id, model);
    if (!vec) {
      try {
        vec = embed(crop->bytes);
      } catch (const std::exception&) {
        continue;
      }
      if (vec->empty()) continue;
      cache_.Put(face_id, model, *vec);
    }
    gallery::Store::FaceSimilarityResult sim;
    try {
      sim = g->FaceSimilarity(*pid, *vec);
    } catch (const std::exception&) {
      continue;
    }
    Suggestion s;
    s.ts_ms = crop->ts_ms;
    const bool names_person = e.person_id == *pid;
    if (names_person) {
      s.likely = true;
      s.sort = 2 + (sim.enough ? sim.own : 0);
    } else if (!sim.other.empty() && sim.other_similarity >= t.face_match) {
      continue;  // someone else's face
    } else if (sim.enough && sim.own >= t.face_reject && sim.own > sim.other_similarity) {
      s.likely = true;
      s.sort = 1 + sim.own;
    }
    const CropGrade grade = CropQuality(crop->bytes);
    const auto camera = cameras.find(e.did);
    s.item = {
        {"event_id", e.id},
        {"face_id", face_id},
        {"did", e.did},
        {"camera", camera != cameras.end() ? camera->second : ""},
        {"ts_ms", crop->ts_ms},
        {"thumb_url", "/v1/events/" + e.id + "/faces/" + face_id + "/thumb"},
        {"quality", grade.quality},
        {"reason", grade.reason.empty() ? json::Json(nullptr) : json::Json(grade.reason)},
        {"similarity", sim.enough ? json::Json(json::Float32(base::RoundTo(sim.own, 100.0))) : json::Json(nullptr)},
        {"kind", s.likely ? "likely" : "unknown"}};
    found.push_back(std::move(s));
  }
  std::stable_sort(found.begin(), found.end(), [](const Suggestion& a, const Suggestion& b) {
    if (a.likely != b.likely) return a.likely;
    return a.likely ? a.sort > b.sort : a.ts_ms > b.ts_ms;
  });
  json::Json items = json::Json::array();
  for (size_t i = 0; i < found.size() && i < size_t(limit); ++i) items.push_back(std::move(found[i].item));
  log::Info("face suggestions", {{"person_id", *pid}, {"crops", int64_t(crops)}, {"items", int64_t(items.size())}});
  httpserver::WriteJson(w, 200, {{"items", std::move(items)}, {"next", nullptr}});
}

void SuggestRoutes::HandleFromFaces(httpserver::ResponseWriter& w, httpserver::Request& r) {
  FromFacesBody body;
  if (!httpserver::Decode(w, r, [&](const json::Json& v) { body = DecodeFromFaces(v); })) return;
  const std::vector<FacePick>& picks = body.faces;
  const bool trust = body.trust;
  const auto pid = PersonID(w, r);
  if (!pid) return;
  if (picks.empty() || picks.size() > kMaxFaces) {
    return WriteError(w, 422, "invalid_request", "faces must name 1 to 20 faces");
  }
  const auto g = o_.gallery ? o_.gallery() : nullptr;
  const auto fail = [&](const std::exception& e) { GalleryError(w, "samples", "person", e, Why()); };
  try {
    if (!g) throw Error(gallery::kErrNoExtractor);
    (void)g->GetPerson(*pid);
  } catch (const std::exception& e) {
    return fail(e);
  }
  const CheckModels models{.extractor = o_.extractor ? o_.extractor() : nullptr,
                           .analyzer = o_.analyzer ? o_.analyzer() : nullptr,
                           .finder = nullptr};
  std::set<std::string> named;
  std::vector<gallery::Sample> added;
  std::vector<std::string> ids;
  json::Json refused = json::Json::array();
  for (const FacePick& p : picks) {
    // Checked before the face is read: the earlier samples stay stored.
    if (!named.insert(p.face_id).second) return WriteError(w, 422, "invalid_request", "a face is named twice");
    EventFaceCropResult face = EventFaceCrop(r, *o_.store, o_.data_dir, p.event_id, p.face_id);
    if (face.status != 0) return WriteEventFaceError(w, face.status);
    CheckResult check;
    try {
      check = CheckSample(r.stop, *g, models, *pid, kCheckEventFace, face.crop);
    } catch (const std::exception& e) {
      if (IsSentinel(e, gallery::kErrNoExtractor)) {
        return WriteError(w, 503, "analysis_unavailable", kNoModels, {{"reason", Why()}});
      }
      return fail(e);
    }
    if (check.verdict != "good" && !(check.verdict == "unlike_person" && trust)) {
      refused.push_back({{"face_id", p.face_id}, {"verdict", check.verdict}});
      continue;
    }
    try {
      added.push_back(g->AddSample(*pid, "face", face.crop, "event", "user"));
    } catch (const std::exception& e) {
      return fail(e);
    }
    ids.push_back(added.back().id);
  }
  json::Json job = nullptr;
  if (!ids.empty()) {
    try {
      if (o_.enrolment == nullptr) throw Error(gallery::kErrClosed);
      job = o_.enrolment->StartEnrollment(r.stop, *pid, ids);
    } catch (const std::exception& e) {
      const auto* running = dynamic_cast<const gallery::JobRunningError*>(&e);
      if (running == nullptr) return fail(e);
      return WriteError(w, 409, "job_running",
                        "an enrollment job is already queued or running for this person; the samples are stored, "
                        "pending",
                        {{"job_id", running->job_id()}, {"samples", added}});
    }
    if (trust && o_.start) {
      o_.start([this, job_id = job.value("id", ""), ids](std::stop_token stop) { KeepTrusted(stop, job_id, ids); });
    }
  }
  log::Info(
      "samples from faces",
      {{"person_id", *pid}, {"added", int64_t(ids.size())}, {"refused", int64_t(refused.size())}, {"trust", trust}});
  httpserver::WriteJson(w, 201, {{"samples", added}, {"job", std::move(job)}, {"refused", std::move(refused)}});
}

void SuggestRoutes::KeepTrusted(std::stop_token stop, const std::string& job_id,
                                const std::vector<std::string>& sample_ids) {
  const auto g = o_.gallery ? o_.gallery() : nullptr;
  if (!g) return;
  try {
    std::stop_source ends;
    std::stop_callback link(stop, [&ends] { ends.request_stop(); });
    const auto guard = alarms_.Watch(ends, o_.clock->NowMs() + kTrustWaitMs);
    (void)g->Wait(ends.get_token(), job_id);
  } catch (const std::exception&) {
    return;  // the limit, a stop or a closed gallery: the samples stay for the owner
  }
  int64_t kept = 0;
  for (const std::string& id : sample_ids) {
    try {
      const gallery::Sample s = g->GetSample(id);
      if (s.status != "conflict" || s.reason != "unlike_person") continue;
      (void)g->ResolveConflict(id, "keep");
      ++kept;
    } catch (const std::exception&) {
    }
  }
  log::Info("trusted samples kept", {{"job_id", job_id}, {"kept", kept}});
}

}  // namespace tavrel::worker
