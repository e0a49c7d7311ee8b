// Worker::ServeAdmin: the admin channel's HTTP server on the admin socket.
#include "base/log.h"
#include "httpserver/server.h"
#include "worker/admin/admin_pprof.h"
#include "worker/admin/admin_routes.h"
#include "worker/hub/routes.h"
#include "worker/worker.h"

namespace tavrel::worker {

RouteBindings Worker::AdminBindings() {
  RouteBindings b;
  b.Bind("POST", "/admin/v1/pair", this, &Worker::HandleAdminPair);
  b.Bind("GET", "/admin/v1/cloud", this, &Worker::HandleAdminCloud);
  b.Bind("PUT", "/admin/v1/cloud", this, &Worker::HandleAdminCloudPut);
  b.Bind("POST", "/admin/v1/reset", this, &Worker::HandleAdminReset);
  b.Bind("GET", "/admin/v1/journal", this, &Worker::HandleAdminJournal);
  b.Bind("POST", "/admin/v1/recording/pause", [this](auto& w, auto& r) { SetRecordingPaused(w, r, true); });
  b.Bind("POST", "/admin/v1/recording/resume", [this](auto& w, auto& r) { SetRecordingPaused(w, r, false); });
  b.Bind("GET", "/admin/v1/events", this, &Worker::HandleAdminEvents);
  b.Bind("POST", "/admin/v1/cameras/{did}/probe", this, &Worker::HandleCameraProbe);
  b.Bind("POST", "/admin/v1/accounts/{provider}/session", this, &Worker::HandleAdminSession);
  b.Bind("POST", "/admin/v1/xiaomi/session", this, &Worker::HandleAdminSession);
  b.Bind("GET", "/admin/v1/grants", this, &Worker::HandleAdminGrants);
  b.Bind("POST", "/admin/v1/grants/{id}/block", [this](auto& w, auto& r) { SetGrantBlocked(w, r, true); });
  b.Bind("POST", "/admin/v1/grants/{id}/unblock", [this](auto& w, auto& r) { SetGrantBlocked(w, r, false); });
  b.Bind("GET", "/admin/v1/debug/pprof/{name}", [data = cfg_.data_dir](auto& w, auto& r) { HandlePprof(data, w, r); });
  b.Bind("GET", "/admin/v1/update", this, &Worker::HandleUpdate);
  b.Bind("POST", "/admin/v1/update/check", this, &Worker::HandleUpdateCheck);
  b.Bind("POST", "/admin/v1/update/apply", this, &Worker::HandleUpdateApply);
  b.Bind("DELETE", "/admin/v1/owner/devices/{id}", this, &Worker::HandleAdminOwnerDeviceDelete);
  b.Bind("POST", "/admin/v1/cameras/{did}/alarm-listening/selftest", this, &Worker::HandleAlarmSelfTest);
  return b;
}

void Worker::ServeAdmin() {
  httpserver::ServerOptions opts;
  opts.io_threads = kServerIoThreads;
  opts.read_header_timeout = std::chrono::seconds(10);
  opts.read_timeout = std::chrono::seconds(60);
  opts.idle_timeout = std::chrono::milliseconds(0);
  opts.max_header_bytes = 16'384;
  // Who may send was settled on accept: every request is the admin's.
  httpserver::MuxOptions mux{.listener = "admin",
                             .viewer_check =
                                 [](httpserver::ResponseWriter&, httpserver::Request& r) {
                                   r.SetValue(Caller{Role::kAdmin});
                                   return true;
                                 },
                             .quiet = QuietRoutes(),
                             .clock = &clock_};
  admin_server_ =
      std::make_shared<httpserver::Server>(std::make_shared<httpserver::Mux>(std::move(mux), AdminRoutes(ApiBindings(), AdminBindings())), opts);
  // The peer's account is checked on accept, before any byte is read.
  auto admin_uid = admin_uid_;
  auto ln = std::make_shared<httpserver::Listener>(
      admin_sock_.ReleaseFd(), [admin_uid](int fd) { return platform::AdminPeerAllowed(fd, admin_uid); });
  tasks_.Start([server = admin_server_, ln](std::stop_token) {
    try {
      server->Serve(std::move(*ln));
    } catch (const std::exception& e) {
      // The admin socket is a convenience: its end does not end the run.
      log::Warn("admin server stopped", {{"kind", KindOf(e)}});
    }
  });
}

}  // namespace tavrel::worker
