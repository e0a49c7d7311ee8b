#include "worker/events/face_feedback.h"

#include <algorithm>

#include "base/json.h"
#include "worker/events/event_faces.h"
#include "worker/people/gallery_id.h"

namespace tavrel::worker {

FeedbackBody ReadFeedbackBody(const json::Json& value) {
  json::ObjectReader r(value);
  FeedbackBody body;
  body.verdict = r.Optional<std::string>("verdict");
  body.person_id = r.Optional<std::string>("person_id");
  body.face_ids = r.Optional<std::vector<std::string>>("face_ids");
  r.Finish();
  return body;
}

std::string FeedbackFault(const FeedbackBody& body) {
  if (body.verdict.has_value() == body.person_id.has_value()) return "verdict or person_id";
  if (body.verdict && *body.verdict != "wrong") return "verdict is wrong";
  if (body.person_id && !ValidGalleryID("per", *body.person_id)) return "person_id is malformed";
  if (body.face_ids) {
    const auto& ids = *body.face_ids;
    if (!body.person_id) return "face_ids go with person_id";
    if (ids.empty() || ids.size() > kMaxFeedbackFaces) return "face_ids takes 1 to 20 faces";
    for (size_t i = 0; i < ids.size(); ++i) {
      if (!ValidFaceID(ids[i]) || std::find(ids.begin(), ids.begin() + long(i), ids[i]) != ids.begin() + long(i)) {
        return "face_ids must be distinct face ids";
      }
    }
  }
  return "";
}

std::optional<PersonFeedback> ParsePersonFeedback(std::string_view stored) {
  if (stored.empty()) return std::nullopt;
  try {
    const json::Json v = json::Parse(stored);
    if (!v.is_object()) return std::nullopt;
    auto strings = [&](const char* key) {
      const json::Json& list = v.at(key);
      if (!list.is_array()) throw json::DecodeError("json: not a list");
      std::vector<std::string> out;
      for (const auto& item : list) out.push_back(json::AsString(item, key));
      return out;
    };
    PersonFeedback f;
    f.person_id = json::AsString(v.at("person_id"), "person_id");
    f.sample_ids = strings("sample_ids");
    f.face_ids = strings("face_ids");
    return f;
  } catch (const std::exception&) {
    return std::nullopt;  // the verdict form, or a column nobody can read
  }
}

json::Json PersonFeedbackJson(const PersonFeedback& f) {
  return {{"person_id", f.person_id}, {"sample_ids", f.sample_ids}, {"face_ids", f.face_ids}};
}

}  // namespace tavrel::worker
