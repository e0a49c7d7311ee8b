#include "worker/people/settings_routes.h"

#include <algorithm>
#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "httpserver/reply.h"
#include "store/unknown_faces.h"
#include "worker/hub/routes.h"
#include "worker/people/people_settings.h"

namespace tavrel::worker {
namespace {

constexpr int64_t kDayMs = 86'400'000;

struct Change {
  std::optional<bool> auto_learn, cluster_unknown, learn_look;
  std::optional<int64_t> unknown_retention_days;
  bool Empty() const { return !auto_learn && !cluster_unknown && !learn_look && !unknown_retention_days; }
};

}  // namespace

void SettingsRoutes::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/people/settings", this, &SettingsRoutes::HandlePeopleSettings);
  b.Bind("PUT", "/v1/people/settings", this, &SettingsRoutes::HandlePeopleSettingsPut);
}

void SettingsRoutes::HandlePeopleSettings(httpserver::ResponseWriter& w, httpserver::Request&) {
  httpserver::WriteOrderedJson(w, 200, PeopleSettingsJson(PeopleSettings(*o_.store)));
}

void SettingsRoutes::HandlePeopleSettingsPut(httpserver::ResponseWriter& w, httpserver::Request& r) {
  Change c;
  if (!httpserver::Decode(w, r, [&](const json::Json& v) {
        json::ObjectReader body(v);
        c.auto_learn = body.Optional<bool>("auto_learn");
        c.cluster_unknown = body.Optional<bool>("cluster_unknown");
        c.unknown_retention_days = body.Optional<int64_t>("unknown_retention_days");
        c.learn_look = body.Optional<bool>("learn_look");
        body.Finish();
      })) {
    return;
  }
  if (c.Empty()) return httpserver::WriteError(w, 422, "invalid_request", "nothing to change");
  PeopleSettingValues s = PeopleSettings(*o_.store);
  s.auto_learn = c.auto_learn.value_or(s.auto_learn);
  s.cluster_unknown = c.cluster_unknown.value_or(s.cluster_unknown);
  s.unknown_retention_days = c.unknown_retention_days.value_or(s.unknown_retention_days);
  s.learn_look = c.learn_look.value_or(s.learn_look);
  if (s.unknown_retention_days < kMinRetentionDays || s.unknown_retention_days > kMaxRetentionDays) {
    return httpserver::WriteError(w, 422, "invalid_request", "unknown_retention_days must be 1 to 90");
  }
  try {
    SetPeopleSettings(*o_.store, s);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "people", e);
  }
  // Pruned whatever changed. 0 deletes every row, so a retention cut-off
  // never reaches it by arithmetic on an early clock.
  const int64_t before_ms =
      s.cluster_unknown ? std::max<int64_t>(1, o_.clock->NowMs() - s.unknown_retention_days * kDayMs) : 0;
  try {
    store::PruneUnknownFaces(*o_.store, before_ms);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "people", e);  // the settings stay stored
  }
  o_.drop_unknown();
  if (c.learn_look) {
    try {
      o_.set_learn_look(*c.learn_look);
    } catch (const std::exception& e) {
      return httpserver::InternalError(w, "people", e);
    }
  }
  log::Info("people settings changed", {{"cluster_unknown", s.cluster_unknown},
                                        {"unknown_retention_days", s.unknown_retention_days},
                                        {"learn_look", s.learn_look}});
  httpserver::WriteOrderedJson(w, 200, PeopleSettingsJson(s));
}

}  // namespace tavrel::worker
