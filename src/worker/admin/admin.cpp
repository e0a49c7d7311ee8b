#include "worker/admin/admin.h"

#include "worker/admin/admin_pprof.h"
#include "worker/hub/config.h"
#include "worker/hub/routes.h"

namespace tavrel::worker {

Admin::Admin(AdminOptions options)
    : opts_(std::move(options)), store_(*opts_.store), clock_(*opts_.clock), cfg_(*opts_.config) {}

void Admin::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/status", this, &Admin::HandleStatus);
  b.Bind("PATCH", "/v1/worker", this, &Admin::HandleRename);
  b.Bind("POST", "/v1/reset", this, &Admin::HandleReset);
}

void Admin::BindAdminRoutes(RouteBindings& b) {
  b.Bind("POST", "/admin/v1/pair", this, &Admin::HandleAdminPair);
  b.Bind("GET", "/admin/v1/cloud", this, &Admin::HandleAdminCloud);
  b.Bind("PUT", "/admin/v1/cloud", this, &Admin::HandleAdminCloudPut);
  b.Bind("POST", "/admin/v1/reset", this, &Admin::HandleAdminReset);
  b.Bind("GET", "/admin/v1/journal", this, &Admin::HandleAdminJournal);
  b.Bind("POST", "/admin/v1/recording/pause", [this](auto& w, auto& r) { SetRecordingPaused(w, r, true); });
  b.Bind("POST", "/admin/v1/recording/resume", [this](auto& w, auto& r) { SetRecordingPaused(w, r, false); });
  b.Bind("GET", "/admin/v1/events", this, &Admin::HandleAdminEvents);
  b.Bind("POST", "/admin/v1/accounts/{provider}/session", this, &Admin::HandleAdminSession);
  b.Bind("POST", "/admin/v1/xiaomi/session", this, &Admin::HandleAdminSession);
  b.Bind("GET", "/admin/v1/grants", this, &Admin::HandleAdminGrants);
  b.Bind("POST", "/admin/v1/grants/{id}/block", [this](auto& w, auto& r) { SetGrantBlocked(w, r, true); });
  b.Bind("POST", "/admin/v1/grants/{id}/unblock", [this](auto& w, auto& r) { SetGrantBlocked(w, r, false); });
  b.Bind("GET", "/admin/v1/debug/pprof/{name}", [data = cfg_.data_dir](auto& w, auto& r) { HandlePprof(data, w, r); });
}

}  // namespace tavrel::worker
