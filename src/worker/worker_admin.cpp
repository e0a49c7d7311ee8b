// Worker::ServeAdmin: the admin channel's HTTP server on the admin socket.
#include "base/log.h"
#include "httpserver/server.h"
#include "worker/admin_pprof.h"
#include "worker/admin_routes.h"
#include "worker/routes.h"
#include "worker/worker.h"

namespace tavrel::worker {

void Worker::ServeAdmin() {
  httpserver::ServerOptions opts;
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
  AdminHandlers h{
      .pair = [this](auto& w, auto& r) { HandleAdminPair(w, r); },
      .cloud = [this](auto& w, auto& r) { HandleAdminCloud(w, r); },
      .cloud_put = [this](auto& w, auto& r) { HandleAdminCloudPut(w, r); },
      .reset = [this](auto& w, auto& r) { HandleAdminReset(w, r); },
      .journal = [this](auto& w, auto& r) { HandleAdminJournal(w, r); },
      .recording_pause = [this](auto& w, auto& r) { SetRecordingPaused(w, r, true); },
      .recording_resume = [this](auto& w, auto& r) { SetRecordingPaused(w, r, false); },
      .events = [this](auto& w, auto& r) { HandleAdminEvents(w, r); },
      .probe = [this](auto& w, auto& r) { HandleCameraProbe(w, r); },
      .session = [this](auto& w, auto& r) { HandleAdminSession(w, r); },
      .grants = [this](auto& w, auto& r) { HandleAdminGrants(w, r); },
      .grant_block = [this](auto& w, auto& r) { SetGrantBlocked(w, r, true); },
      .grant_unblock = [this](auto& w, auto& r) { SetGrantBlocked(w, r, false); },
      .pprof = [data = cfg_.data_dir](auto& w, auto& r) { HandlePprof(data, w, r); },
      .update = [this](auto& w, auto& r) { HandleUpdate(w, r); },
      .update_check = [this](auto& w, auto& r) { HandleUpdateCheck(w, r); },
      .update_apply = [this](auto& w, auto& r) { HandleUpdateApply(w, r); },
      .owner_device_delete = [this](auto& w, auto& r) { HandleAdminOwnerDeviceDelete(w, r); },
      .alarm_selftest = [this](auto& w, auto& r) { HandleAlarmSelfTest(w, r); },
  };
  admin_server_ =
      std::make_shared<httpserver::Server>(std::make_shared<httpserver::Mux>(std::move(mux), AdminRoutes(Handlers(), h)), opts);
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
