#include "worker/people/sample_routes.h"

#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>

#include "base/json.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "httpserver/multipart.h"
#include "httpserver/query.h"
#include "httpserver/reply.h"
#include "vision/gallery/errors.h"
#include "vision/gallery/store.h"
#include "vision/skeleton/record.h"
#include "worker/hub/routes.h"
#include "worker/people/gallery_error.h"
#include "worker/people/gallery_id.h"
#include "worker/people/review_samples.h"
#include "worker/people/sample_picture.h"
#include "worker/people/view_service.h"

namespace tavrel::worker {
namespace {

using httpserver::WriteError;

constexpr std::array<std::string_view, 4> kStatuses = {"pending", "accepted", "rejected", "conflict"};
template <size_t N>
bool OneOf(std::string_view v, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

void TooLarge(httpserver::ResponseWriter& w) { WriteError(w, 413, "too_large", "sample larger than 10 MB"); }
void Invalid(httpserver::ResponseWriter& w, std::string_view message) {
  WriteError(w, 422, "invalid_request", message);
}

}  // namespace

void SampleRoutes::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/people/{pid}/samples", this, &SampleRoutes::HandleSamples);
  b.Bind("POST", "/v1/people/{pid}/samples", this, &SampleRoutes::HandleSampleUpload);
  b.Bind("DELETE", "/v1/people/{pid}/samples/{sid}", this, &SampleRoutes::HandleSampleDelete);
  b.Bind("POST", "/v1/people/{pid}/samples/delete", this, &SampleRoutes::HandleSamplesDelete);
  b.Bind("POST", "/v1/people/{pid}/samples/check", this, &SampleRoutes::HandleSampleCheck);
  b.Bind("GET", "/v1/people/{pid}/selftest", this, &SampleRoutes::HandleSelfTest);
  b.Bind("POST", "/v1/people/{pid}/samples/{sid}/resolve", this, &SampleRoutes::HandleSampleResolve);
  b.Bind("GET", "/v1/samples/{sid}/thumb", this, &SampleRoutes::HandleSampleThumb);
  b.Bind("GET", "/v1/samples/{sid}/original", this, &SampleRoutes::HandleSampleOriginal);
  b.Bind("GET", "/v1/samples/{sid}/skeleton", this, &SampleRoutes::HandleSampleSkeleton);
}

std::shared_ptr<gallery::Store> SampleRoutes::Gallery(httpserver::ResponseWriter& w) {
  auto g = o_.gallery ? o_.gallery() : nullptr;
  if (!g) {
    WriteError(w, 503, "analysis_unavailable", "recognition models are not loaded on this mini PC",
               {{"reason", o_.vision_why ? o_.vision_why() : ""}});
  }
  return g;
}

void SampleRoutes::Fail(httpserver::ResponseWriter& w, std::string_view noun, const std::exception& e) {
  GalleryError(w, "samples", noun, e, o_.vision_why ? o_.vision_why() : "");
}

bool SampleRoutes::HasPerson(httpserver::ResponseWriter& w, gallery::Store& g, const std::string& person_id) {
  try {
    (void)g.GetPerson(person_id);
    return true;
  } catch (const std::exception& e) {
    Fail(w, "person", e);
    return false;
  }
}

bool SampleRoutes::DecodeTexts(httpserver::ResponseWriter& w, const httpserver::Request& r,
                               std::initializer_list<std::pair<std::string_view, std::string*>> members) {
  return httpserver::Decode(w, r, [&](const json::Json& v) {
    json::ObjectReader body(v);
    for (const auto& [key, out] : members) *out = body.Optional<std::string>(key).value_or("");
    body.Finish();
  });
}

bool SampleRoutes::SampleOf(httpserver::ResponseWriter& w, const httpserver::Request& r, gallery::Store& g,
                            const std::string& person_id, gallery::Sample& out) {
  const auto sid = SampleID(w, r);
  if (!sid) return false;
  try {
    out = g.GetSample(*sid);
  } catch (const std::exception& e) {
    Fail(w, "sample", e);
    return false;
  }
  if (!person_id.empty() && out.person_id != person_id) {
    WriteError(w, 404, "not_found", "no such sample");
    return false;
  }
  return true;
}

void SampleRoutes::HandleSamples(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto pid = PersonID(w, r);
  if (!pid) return;
  for (const auto& [key, value] : httpserver::ParseQuery(r.query)) {
    if (key != "type" && key != "status") return Invalid(w, "unknown query parameter");
  }
  const std::string type = r.QueryValue("type").value_or(""), status = r.QueryValue("status").value_or("");
  if ((!type.empty() && !IsSampleType(type)) || (!status.empty() && !OneOf(status, kStatuses))) {
    return Invalid(w, "type or status is unknown");
  }
  const auto g = Gallery(w);
  if (!g) return;
  std::vector<gallery::Sample> listed, all;
  const bool filtered = !type.empty() || !status.empty();
  try {
    listed = g->ListSamples(*pid, type, status);
    // The review always covers every sample of the person.
    if (filtered) all = g->ListSamples(*pid);
  } catch (const std::exception& e) {
    return Fail(w, "person", e);
  }
  if (!filtered) all = std::move(listed);
  const PersonViewCounts views = o_.views->PersonViews(all);
  samplereview::Review review = ReviewSamples(*g, *pid, std::move(all));
  // The views of the listed samples in the list's order: all of them
  // without a filter.
  std::vector<samplereview::SampleView*> items;
  items.reserve(review.samples.size());
  if (filtered) {
    std::unordered_map<std::string_view, samplereview::SampleView*> by_id;
    for (auto& v : review.samples) by_id.emplace(v.sample.id, &v);
    for (const gallery::Sample& s : listed) {
      // One added between the two reads has no view.
      if (auto it = by_id.find(s.id); it != by_id.end()) items.push_back(it->second);
    }
  } else {
    for (auto& v : review.samples) items.push_back(&v);
  }
  // Written straight, members in the order of the sorted tree this reply
  // once was: a list of hundreds of samples costs more as a tree than read.
  std::string body;
  // About a listed sample's text each, so the reply is seldom copied as it grows.
  body.reserve(512 * (items.size() + 1));
  json::Writer out(body);
  out.BeginObject().Key("coverage").Value(review.coverage).Key("items").BeginArray();
  for (const samplereview::SampleView* view : items) {
    const auto overlay = o_.thumbs->OverlayJsonOf(view->sample);
    samplereview::WriteView(out, *view, overlay ? std::string_view(*overlay) : std::string_view());
  }
  out.EndArray();
  out.Key("missing_views").Value(views.missing).Key("next").Null().Key("poor").Value(review.poor_ids);
  out.Key("views").Value(views.counts).EndObject();
  httpserver::WriteJsonText(w, 200, std::move(body));
}

void SampleRoutes::HandleSampleUpload(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto pid = PersonID(w, r);
  if (!pid) return;
  const std::string_view content_type = r.headers.Value("Content-Type");
  if (!httpserver::IsFormData(content_type)) {
    return WriteError(w, 415, "unsupported_media_type", "Content-Type must be multipart/form-data");
  }
  // The token goes first and stays spent whatever follows.
  if (const auto wait = o_.uploads->Take(o_.clock->NowMs()); wait.count() > 0) {
    const int64_t seconds = std::max<int64_t>(1, wait.count() / 1000);
    return WriteError(w, 429, "rate_limited", "too many uploads", {{"retry_after", seconds}});
  }
  const auto boundary = httpserver::FormBoundary(content_type);
  if (!boundary) return Invalid(w, "malformed multipart body");
  // A body over the route's limit comes without its bytes.
  const bool cut = r.BodyTooLarge();
  httpserver::FormReader reader(cut ? std::string_view() : std::string_view(r.Body()), *boundary, cut);
  std::optional<std::string_view> file;
  std::string type, source;
  for (bool more = true; more;) {
    httpserver::FormPart part;
    switch (reader.Next(part)) {
      case httpserver::FormStatus::kPart:
        if (part.name == "file") {
          if (file) return Invalid(w, "one file per request");
          if (part.body.size() > kMaxUploadBytes) return TooLarge(w);
          file = part.body;
        } else if (part.name == "type" || part.name == "source") {
          if (part.body.size() > kMaxFormValue) return Invalid(w, std::string(part.name) + " is malformed");
          (part.name == "type" ? type : source) = std::string(part.body);  // a later part replaces
        } else {
          return Invalid(w, "unknown form field");
        }
        break;
      case httpserver::FormStatus::kEnd: more = false; break;
      case httpserver::FormStatus::kMalformed: return Invalid(w, "malformed multipart body");
      case httpserver::FormStatus::kCut:
        if (part.name == "type" || part.name == "source") return Invalid(w, std::string(part.name) + " is malformed");
        return TooLarge(w);
    }
  }
  if (!IsSampleType(type)) return Invalid(w, "type must be face, body, skeleton or gait");
  if (type != "face") return WriteError(w, 422, "unsupported_type", "only face samples can be enrolled so far");
  if (source != "phone" && source != "library") return Invalid(w, "source must be phone or library");
  if (!file || file->empty()) return Invalid(w, "file is required");
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(file->data()), file->size());
  if (!CheckSamplePicture(w, bytes)) return;
  const auto g = Gallery(w);
  if (!g) return;
  gallery::Sample sample;
  try {
    sample = g->AddSample(*pid, "face", bytes, source, "user");
  } catch (const std::exception& e) {
    return Fail(w, "person", e);
  }
  log::Info("sample uploaded", {{"person_id", *pid}, {"sample_id", sample.id}, {"bytes", int64_t(bytes.size())}});
  httpserver::WriteJson(w, 201, sample);
}

void SampleRoutes::HandleSampleDelete(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto pid = PersonID(w, r);
  if (!pid) return;
  const auto g = Gallery(w);
  if (!g) return;
  gallery::Sample s;
  if (!SampleOf(w, r, *g, *pid, s)) return;
  try {
    g->DeleteSample(s.id);
  } catch (const std::exception& e) {
    return Fail(w, "sample", e);
  }
  o_.thumbs->Forget(s.id);
  log::Info("sample deleted", {{"person_id", *pid}, {"sample_id", s.id}});
  w.WriteHeader(204);
}

void SampleRoutes::HandleSamplesDelete(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::vector<std::string> ids;
  if (!httpserver::Decode(w, r, [&](const json::Json& v) {
        json::ObjectReader body(v);
        for (json::Json& id : body.Items("sample_ids")) {
          if (!id.is_string()) throw json::DecodeError("json: sample_ids must hold strings");
          ids.push_back(id.get<std::string>());
        }
        body.Finish();
      })) {
    return;
  }
  const auto pid = PersonID(w, r);
  if (!pid) return;
  if (ids.empty() || ids.size() > kMaxBatchSamples) return Invalid(w, "sample_ids must name 1 to 200 samples");
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    if (!ValidGalleryID("smp", id) || !seen.insert(id).second)
      return Invalid(w, "sample_ids are malformed or repeated");
  }
  const auto g = Gallery(w);
  if (!g) return;
  if (!HasPerson(w, *g, *pid)) return;
  json::Json deleted = json::Json::array(), missing = json::Json::array();
  for (const std::string& id : ids) {
    try {
      if (g->GetSample(id).person_id != *pid) {
        missing.push_back(id);
        continue;
      }
    } catch (const std::exception& e) {
      if (!IsSentinel(e, gallery::kErrNotFound)) return Fail(w, "sample", e);
      missing.push_back(id);
      continue;
    }
    try {
      g->DeleteSample(id);
    } catch (const std::exception& e) {
      if (!IsSentinel(e, gallery::kErrNotFound)) return Fail(w, "sample", e);
      missing.push_back(id);  // gone meanwhile
      continue;
    }
    o_.thumbs->Forget(id);
    deleted.push_back(id);
  }
  gallery::Person person;
  try {
    person = g->GetPerson(*pid);
  } catch (const std::exception& e) {
    return Fail(w, "person", e);
  }
  log::Info("samples deleted",
            {{"person_id", *pid}, {"deleted", int64_t(deleted.size())}, {"missing", int64_t(missing.size())}});
  httpserver::WriteJson(w, 200, {{"deleted", std::move(deleted)}, {"missing", std::move(missing)}, {"person", person}});
}

void SampleRoutes::HandleSampleResolve(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::string action, target;
  if (!DecodeTexts(w, r, {{"action", &action}, {"person_id", &target}})) return;
  const auto pid = PersonID(w, r);
  if (!pid) return;
  if (action != "keep" && action != "discard" && action != "move") {
    return Invalid(w, "action must be keep, discard or move");
  }
  if (action == "move" && !ValidGalleryID("per", target)) return Invalid(w, "move needs person_id");
  if (action != "move" && !target.empty()) return Invalid(w, "person_id only goes with move");
  const auto g = Gallery(w);
  if (!g) return;
  gallery::Sample s;
  if (!SampleOf(w, r, *g, *pid, s)) return;
  std::optional<gallery::Sample> settled;
  try {
    settled = g->ResolveConflict(s.id, action, target);
  } catch (const std::exception& e) {
    return Fail(w, "sample", e);
  }
  // Discarded or moved: the cached pictures no longer stand for the person.
  if (action != "keep") o_.thumbs->Forget(s.id);
  log::Info("sample conflict resolved", {{"person_id", *pid}, {"sample_id", s.id}, {"action", action}});
  if (!settled) return w.WriteHeader(204);
  httpserver::WriteJson(w, 200, *settled);
}

void SampleRoutes::SampleFile(httpserver::ResponseWriter& w, httpserver::Request& r, bool thumb) {
  const auto g = Gallery(w);
  if (!g) return;
  gallery::Sample s;
  if (!SampleOf(w, r, *g, "", s)) return;
  base::Bytes bytes;
  try {
    bytes = thumb ? g->Thumb(s.id) : g->Original(s.id);
  } catch (const std::exception& e) {
    // A thumbnail that cannot be read is drawn instead; a missing original
    // is no picture.
    if (!thumb && !IsSentinel(e, gallery::kErrNotFound)) return Fail(w, "image", e);
  }
  if (thumb && bytes.empty() && (s.type == "body" || s.type == "skeleton")) {
    if (auto made = o_.thumbs->MadeSampleThumb(s)) bytes = std::move(*made);
  }
  if (bytes.empty()) return WriteError(w, 404, "not_found", "no such image");
  w.Header().Set("Content-Type", IsPng(bytes) ? "image/png" : "image/jpeg");
  w.Header().Set("Content-Length", std::to_string(bytes.size()));
  w.WriteHeader(200);
  w.Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void SampleRoutes::HandleSampleThumb(httpserver::ResponseWriter& w, httpserver::Request& r) { SampleFile(w, r, true); }
void SampleRoutes::HandleSampleOriginal(httpserver::ResponseWriter& w, httpserver::Request& r) {
  SampleFile(w, r, false);
}

void SampleRoutes::HandleSampleSkeleton(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const auto g = Gallery(w);
  if (!g) return;
  gallery::Sample s;
  if (!SampleOf(w, r, *g, "", s)) return;
  const auto record = o_.thumbs->SkeletonOf(s);
  if (!record) return WriteError(w, 404, "not_found", "no such skeleton");
  httpserver::WriteOrderedJson(w, 200, skeleton::ToJsonValue(*record));
}

}  // namespace tavrel::worker
