// The run histories of a lock and of a restricted zone.
#include "httpserver/reply.h"
#include "store/locks.h"
#include "store/zones.h"
#include "worker/cameras/zone_cameras.h"
#include "worker/hub/principal.h"
#include "worker/ruleset/notify.h"
#include "worker/ruleset/rule_service.h"

namespace tavrel::worker {

void Notify::HandleLockRuns(httpserver::ResponseWriter& w, httpserver::Request& r) {
  RuleService::RunsPage page;
  if (!RuleService::RunsQuery(w, r, page)) return;
  const std::string did = r.PathValue("did"), lid = r.PathValue("lid");
  try {
    if (store::GetLock(*opts_.store, lid).did != did) return httpserver::WriteError(w, 404, "not_found", "no such lock");
  } catch (const Error& e) {
    if (e.Is(store::kErrNotFound)) return httpserver::WriteError(w, 404, "not_found", "no such lock");
    return httpserver::InternalError(w, "locks", e);
  }
  opts_.rules().WriteRuns(w, lid, page);
}

void Notify::HandleZoneRuns(httpserver::ResponseWriter& w, httpserver::Request& r) {
  RuleService::RunsPage page;
  if (!RuleService::RunsQuery(w, r, page)) return;
  const std::string id = r.PathValue("rzid");
  store::StoredZone zone;
  try {
    zone = store::GetZone(*opts_.store, id);
  } catch (const Error& e) {
    if (e.Is(store::kErrNotFound)) return httpserver::WriteError(w, 404, "not_found", "no such restricted zone");
    return httpserver::InternalError(w, "zones", e);
  }
  if (const Caller* c = r.Value<Caller>(); c == nullptr || c->role != Role::kOwner) {
    const auto cameras = ZoneCameras(zone.definition);
    const bool visible = c != nullptr && c->view && c->view->Has("alerts") &&
                         std::any_of(cameras.begin(), cameras.end(), [&](const auto& d) { return c->view->Allows(d); });
    if (!visible) return httpserver::WriteError(w, 404, "not_found", "no such restricted zone");
  }
  opts_.rules().WriteRuns(w, zone.id, page);
}

}  // namespace tavrel::worker
