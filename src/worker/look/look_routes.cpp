#include "worker/look/look_routes.h"

#include "base/error.h"
#include "base/log.h"
#include "httpserver/reply.h"
#include "worker/events/event_faces.h"
#include "worker/people/people_settings.h"
#include "worker/people/view_service.h"

namespace tavrel::worker {

json::OrderedJson LookStatus(LookService* look, ViewService* views) {
  if (look != nullptr) return look->Status();
  json::OrderedJson j;
  j["enabled"] = false;
  j["state"] = "off";
  j["appearance_model"] = false;
  j["views"] = views != nullptr ? json::OrderedJson::parse(views->ViewsStatus().dump()) : json::OrderedJson::object();
  return j;
}

std::shared_ptr<LookService> OpenLook(LookOptions options) {
  try {
    options.key = options.store->GalleryKey();
  } catch (const std::exception& e) {
    log::Warn("look learning unavailable: gallery key not read", {{"kind", KindOf(e)}});
    return nullptr;
  }
  store::Store& s = *options.store;
  auto look = std::make_shared<LookService>(std::move(options));
  if (PeopleSettings(s).learn_look) look->Enable();
  return look;
}

void LookRoutes::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/people/look", this, &LookRoutes::HandleLook);
  b.Bind("POST", "/v1/people/look/train", this, &LookRoutes::HandleLookTrain);
}

void LookRoutes::HandleLook(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!NoQuery(w, r)) return;
  httpserver::WriteOrderedJson(w, 200, LookStatus(look_(), views_));
}

void LookRoutes::HandleLookTrain(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!NoQuery(w, r)) return;
  if (!httpserver::Decode(
          w, r, [](const json::Json& body) { json::ObjectReader(body).Finish(); }, true)) {
    return;
  }
  LookService* look = look_();
  if (look == nullptr || !look->On()) {
    httpserver::WriteError(w, 409, "look_off", "learning the family's look is off (people settings learn_look)");
    return;
  }
  look->Kick();
  httpserver::WriteOrderedJson(w, 202, look->Status());
}

}  // namespace tavrel::worker
