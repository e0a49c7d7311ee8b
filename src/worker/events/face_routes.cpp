#include "worker/events/face_routes.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "httpserver/reply.h"
#include "store/review.h"
#include "vision/gallery/errors.h"
#include "vision/gallery/store.h"
#include "worker/events/event_faces.h"
#include "worker/events/face_feedback.h"
#include "worker/media/picture_reply.h"
#include "worker/people/gallery_error.h"
#include "worker/ruleset/event_access.h"
#include "worker/shares/viewer_entry.h"

namespace tavrel::worker {

namespace {

// The event of the path, when the caller may see its recordings.
std::optional<store::Event> ViewableEvent(httpserver::ResponseWriter& w, const httpserver::Request& r,
                                          store::Store& s) {
  auto event = LoadEvent(w, r, s);
  if (!event || !MayViewPlayback(w, r, event->did)) return std::nullopt;
  return event;
}

std::optional<EventFaceList> FacesOr500(httpserver::ResponseWriter& w, store::Store& s,
                                        const std::filesystem::path& data_dir, const store::Event& event,
                                        std::string_view where) {
  try {
    return EventFaces(s, data_dir, event);
  } catch (const std::exception& e) {
    httpserver::InternalError(w, where, e);
    return std::nullopt;
  }
}

// Stores the feedback in the row and answers it with the samples and job.
void SaveFeedback(httpserver::ResponseWriter& w, store::Store& s, const std::string& event_id,
                  const json::Json& feedback, const std::vector<gallery::Sample>& samples,
                  const std::optional<gallery::Job>& job) {
  try {
    store::SetFeedback(s, event_id, json::Dump(feedback));
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "feedback", e);
  }
  json::Json list = json::Json::array();
  for (const auto& smp : samples) list.push_back(smp);
  httpserver::WriteJson(
      w, 200, {{"feedback", feedback}, {"samples", list}, {"job", job ? json::Json(*job) : json::Json(nullptr)}});
}

// The sample when the gallery still has it.
std::optional<gallery::Sample> StillThere(gallery::Store& g, const std::string& id) {
  try {
    return g.GetSample(id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

void FaceRoutes::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/events/{id}/faces", this, &FaceRoutes::HandleEventFaces);
  b.Bind("GET", "/v1/events/{id}/faces/{fid}/thumb", this, &FaceRoutes::HandleEventFaceThumb);
  b.Bind("POST", "/v1/events/{id}/feedback", this, &FaceRoutes::HandleEventFeedback);
}

void FaceRoutes::HandleEventFaces(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!NoQuery(w, r)) return;
  auto event = ViewableEvent(w, r, *o_.store);
  if (!event) return;
  auto faces = FacesOr500(w, *o_.store, o_.data_dir, *event, "faces");
  if (!faces) return;
  json::Json items = json::Json::array();
  for (const auto& item : faces->items) items.push_back(FaceItemJson(item));
  httpserver::WriteJson(w, 200, {{"items", items}, {"next", nullptr}});
}

void FaceRoutes::HandleEventFaceThumb(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!NoQuery(w, r)) return;
  auto event = ViewableEvent(w, r, *o_.store);
  if (!event) return;
  const std::string face_id = r.PathValue("fid");
  if (!ValidFaceID(face_id)) return httpserver::WriteError(w, 404, "not_found", "no such face");
  auto faces = FacesOr500(w, *o_.store, o_.data_dir, *event, "faces");
  if (!faces) return;
  auto it = faces->crops.find(face_id);
  // Also a crop that vanished since the list was read.
  if (it == faces->crops.end()) return httpserver::WriteError(w, 404, "not_found", "no such face");
  WriteJPEG(w, it->second);
}

void FaceRoutes::HandleEventFeedback(httpserver::ResponseWriter& w, httpserver::Request& r) {
  FeedbackBody body;
  if (!httpserver::Decode(w, r, [&](const json::Json& v) { body = ReadFeedbackBody(v); })) return;
  if (const std::string fault = FeedbackFault(body); !fault.empty()) {
    return httpserver::WriteError(w, 422, "invalid_request", fault);
  }
  store::Store& s = *o_.store;
  auto event = ViewableEvent(w, r, s);
  if (!event) return;
  if (body.verdict) return SaveFeedback(w, s, event->id, {{"verdict", "wrong"}}, {}, std::nullopt);

  const std::string& person_id = *body.person_id;
  const auto g = o_.gallery ? o_.gallery() : nullptr;
  try {
    if (!g) throw Error(gallery::kErrClosed);
    g->GetPerson(person_id);
  } catch (const std::exception&) {
    return httpserver::WriteError(w, 404, "not_found", "no such person");
  }
  auto faces = FacesOr500(w, s, o_.data_dir, *event, "feedback");
  if (!faces) return;
  if (body.face_ids) {
    for (const auto& id : *body.face_ids) {
      if (faces->crops.count(id) == 0) return httpserver::WriteError(w, 404, "not_found", "no such face");
    }
  }

  // Earlier feedback for the same person: its samples are reused, so the
  // same faces posted twice are not added twice.
  PersonFeedback previous{.person_id = person_id, .sample_ids = {}, .face_ids = {}};
  try {
    if (auto stored = ParsePersonFeedback(store::ReviewOf(s, event->id).feedback);
        stored && stored->person_id == person_id) {
      previous = std::move(*stored);
    }
  } catch (const std::exception&) {
    // Unreadable review columns count as no earlier feedback.
  }
  std::vector<gallery::Sample> samples;
  std::vector<std::string> chosen;
  if (body.face_ids) {
    chosen = *body.face_ids;
  } else if (!previous.sample_ids.empty()) {
    // The same request again: answers what it made, starts nothing.
    for (const auto& id : previous.sample_ids) {
      if (auto smp = StillThere(*g, id)) samples.push_back(std::move(*smp));
    }
    return SaveFeedback(w, s, event->id, PersonFeedbackJson(previous), samples, std::nullopt);
  } else {
    for (size_t i = 0; i < faces->items.size() && i < kDefaultFeedbackFaces; ++i) {
      chosen.push_back(faces->items[i].face_id);
    }
  }

  std::map<std::string, std::string> made;  // face id -> sample id of earlier feedback
  if (previous.face_ids.size() == previous.sample_ids.size()) {
    for (size_t i = 0; i < previous.face_ids.size(); ++i) made[previous.face_ids[i]] = previous.sample_ids[i];
  }
  PersonFeedback next = previous;
  std::vector<std::string> new_ids;
  for (const auto& face_id : chosen) {
    if (auto it = made.find(face_id); it != made.end()) {
      if (auto smp = StillThere(*g, it->second)) samples.push_back(std::move(*smp));
      continue;
    }
    try {
      gallery::Sample smp = g->AddSample(person_id, "face", faces->crops.at(face_id), "relabel", "user");
      new_ids.push_back(smp.id);
      next.sample_ids.push_back(smp.id);
      next.face_ids.push_back(face_id);
      samples.push_back(std::move(smp));
    } catch (const std::exception& e) {
      // The samples made so far stay in the gallery: record them, so that
      // a retry reuses them instead of adding them again, and queue their
      // enrolment, so they do not stay pending.
      if (!new_ids.empty()) {
        try {
          store::SetFeedback(s, event->id, json::Dump(PersonFeedbackJson(next)));
        } catch (const std::exception& stored) {
          log::Warn("face feedback not stored", {{"kind", KindOf(stored)}});
        }
        if (o_.enrolment != nullptr) o_.enrolment->QueueEnrollment(person_id, new_ids);
      }
      return GalleryError(w, "feedback", "person", e, o_.vision_why ? o_.vision_why() : "");
    }
  }

  std::optional<gallery::Job> job;
  if (!new_ids.empty()) {
    try {
      if (o_.enrolment == nullptr) throw Error(gallery::kErrNoExtractor);
      job = o_.enrolment->StartEnrollment(r.stop, person_id, new_ids);
    } catch (const std::exception& e) {
      if (!IsSentinel(e, gallery::kErrNoExtractor)) {
        return GalleryError(w, "feedback", "person", e, o_.vision_why ? o_.vision_why() : "");
      }
    }
  }
  SaveFeedback(w, s, event->id, PersonFeedbackJson(next), samples, job);
}

}  // namespace tavrel::worker
