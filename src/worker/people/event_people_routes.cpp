#include "worker/people/event_people_routes.h"

#include <algorithm>

#include "base/error.h"
#include "base/json.h"
#include "httpserver/reply.h"
#include "vision/img/jpeg_encode.h"
#include "worker/events/event_faces.h"
#include "worker/media/picture_reply.h"
#include "worker/people/body_crop.h"

namespace tavrel::worker {

namespace {

const char* const kBadWidth = "w is 32 to 1280";

// The width asked for: 0 when none; none for anything but one "w" of 32 to
// 1280 alone.
std::optional<int> BodyWidth(const httpserver::Request& r) {
  if (r.query.empty()) return 0;
  const httpserver::QueryValues q = StrictQuery(r.query);
  if (q.size() != 1 || q[0].first != "w") return std::nullopt;
  return IntParam(q, "w", 0, kMinBodyWidth, kMaxBodyWidth);
}

}  // namespace

void EventPeopleRoutes::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/events/{id}/people", this, &EventPeopleRoutes::HandleEventPeople);
  b.Bind("GET", "/v1/events/{id}/people/{tid}/body", this, &EventPeopleRoutes::HandleEventPersonBody);
}

void EventPeopleRoutes::HandleEventPeople(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!NoQuery(w, r)) return;
  const auto event = DisplayedEvent(w, r, *c_.store);
  if (!event) return;
  json::Json sheet;
  try {
    sheet = PeopleJSON(c_, *event);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "people", e);
  }
  httpserver::WriteJson(w, 200, sheet);
}

void EventPeopleRoutes::HandleEventPersonBody(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::optional<int> width = BodyWidth(r);
  if (!width) return httpserver::WriteError(w, 422, "invalid_request", kBadWidth);
  const auto event = DisplayedEvent(w, r, *c_.store);
  if (!event) return;
  EventPeopleList list;
  try {
    list = EventPeople(c_, *event);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "people", e);
  }
  const std::string tid = r.PathValue("tid");
  const auto track =
      std::find_if(list.people.begin(), list.people.end(), [&](const PersonTrack& t) { return t.track_id == tid; });
  if (track == list.people.end()) return httpserver::WriteError(w, 404, "not_found", "no such track");
  auto body = CropBody(c_.data_dir, *track);
  if (!body) return httpserver::WriteError(w, 404, "not_found", "no such body");
  if (*width > 0 && *width < body->crop.w()) body->crop = ScaleTo(body->crop, *width);
  const auto jpeg = img::EncodeJpeg(body->crop, kBodyQuality);
  if (!jpeg) return httpserver::InternalError(w, "people", Error("people: body crop not encoded"));
  WriteJPEG(w, *jpeg);
}

}  // namespace tavrel::worker
