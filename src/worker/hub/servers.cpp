#include "worker/hub/servers.h"

#include "base/log.h"
#include "base/log_limit.h"
#include "store/secure.h"
#include "store/store.h"
#include "worker/hub/config.h"
#include "worker/hub/errors.h"
#include "worker/hub/principal.h"
#include "worker/hub/routes.h"
#include "worker/hub/task_group.h"

namespace tavrel::worker {
namespace {

// The I/O threads of each of the hub's servers. A home's few phones and
// browsers need one; a handler that blocks it for 50 ms gets the server a
// handler thread (httpserver::ServerOptions), so a slow request holds the
// others up only that long, and an idle hub keeps no spare threads.
constexpr size_t kServerIoThreads = 1;

// Anyone outside can repeat it at will: a line a period at most.
void RefusalReport(bool remote_private, bool local_private) {
  static log::Limited refused(log::Level::kWarn, "connection from outside the home network refused");
  refused.Write({{"remote_private", remote_private}, {"local_private", local_private}});
}

}  // namespace

HubServers::HubServers(const Config& config)
    : pair_ln_(httpserver::Listen(config.pair_addr, config.allow_public, RefusalReport)),
      api_ln_(httpserver::Listen(config.api_addr, config.allow_public, RefusalReport)),
      pair_address_(pair_ln_.Address()),
      api_address_(api_ln_.Address()),
      pair_port_(pair_ln_.Port()),
      api_port_(api_ln_.Port()) {}

HubServers::~HubServers() {
  CloseServers();
  CloseListeners();
}

void HubServers::ListenAdmin(const std::filesystem::path& data_dir) {
  if (std::string sid = store::AdminSID(data_dir); !sid.empty()) admin_uid_ = static_cast<uid_t>(std::stoul(sid));
  admin_sock_ = platform::ListenAdmin(data_dir, admin_uid_);
}

void HubServers::Serve(ServeOptions o) {
  httpserver::ServerOptions pair_opts;
  pair_opts.io_threads = kServerIoThreads;
  pair_opts.tls = httpserver::TlsOptions{o.cert->cert_pem, o.cert->key_pem, {}};
  httpserver::MuxOptions pair_mux{.listener = "pair", .quiet = QuietRoutes(), .clock = o.clock};
  pair_server_ = std::make_shared<httpserver::Server>(
      std::make_shared<httpserver::Mux>(std::move(pair_mux), std::move(o.pair_routes)), pair_opts);

  httpserver::ServerOptions api_opts;
  api_opts.io_threads = kServerIoThreads;
  api_opts.tls = httpserver::TlsOptions{o.cert->cert_pem, o.cert->key_pem, std::move(o.verify_client)};
  httpserver::MuxOptions api_mux{
      .listener = "api", .viewer_check = std::move(o.api_check), .quiet = QuietRoutes(), .clock = o.clock};
  api_server_ = std::make_shared<httpserver::Server>(
      std::make_shared<httpserver::Mux>(std::move(api_mux), std::move(o.api_routes)), api_opts);

  httpserver::ServerOptions admin_opts;
  admin_opts.io_threads = kServerIoThreads;
  admin_opts.read_header_timeout = std::chrono::seconds(10);
  admin_opts.read_timeout = std::chrono::seconds(60);
  admin_opts.idle_timeout = std::chrono::milliseconds(0);
  admin_opts.max_header_bytes = 16'384;
  // Who may send was settled on accept: every request is the admin's.
  httpserver::MuxOptions admin_mux{.listener = "admin",
                                   .viewer_check =
                                       [](httpserver::ResponseWriter&, httpserver::Request& r) {
                                         r.SetValue(Caller{Role::kAdmin});
                                         return true;
                                       },
                                   .quiet = QuietRoutes(),
                                   .clock = o.clock};
  admin_server_ = std::make_shared<httpserver::Server>(
      std::make_shared<httpserver::Mux>(std::move(admin_mux), std::move(o.admin_routes)), admin_opts);

  auto serve = [failed = o.failed](std::shared_ptr<httpserver::Server> server, httpserver::Listener ln) {
    return [failed, server, ln = std::make_shared<httpserver::Listener>(std::move(ln))](std::stop_token) {
      try {
        server->Serve(std::move(*ln));
      } catch (const std::exception& e) {
        failed(e.what());
      }
    };
  };
  o.tasks->Start(serve(pair_server_, std::move(pair_ln_)));
  o.tasks->Start(serve(api_server_, std::move(api_ln_)));
  // The peer's account is checked on accept, before any byte is read.
  auto admin_uid = admin_uid_;
  auto ln = std::make_shared<httpserver::Listener>(
      admin_sock_.ReleaseFd(), [admin_uid](int fd) { return platform::AdminPeerAllowed(fd, admin_uid); });
  o.tasks->Start([server = admin_server_, ln](std::stop_token) {
    try {
      server->Serve(std::move(*ln));
    } catch (const std::exception& e) {
      // The admin socket is a convenience: its end does not end the run.
      log::Warn("admin server stopped", {{"kind", KindOf(e)}});
    }
  });
}

void HubServers::CloseApiConnections(const std::function<bool(const httpserver::ConnectionInfo&)>& pick) {
  if (auto server = api_server_) server->CloseConnections(pick);
}

void HubServers::Shutdown(std::chrono::milliseconds grace) {
  const auto deadline = std::chrono::steady_clock::now() + grace;
  auto left = [&] {
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
  };
  pair_server_->Shutdown(left());
  api_server_->Shutdown(left());
  pair_server_->Close();
  api_server_->Close();
  // No grace on the admin socket: a request in flight there is cut off.
  admin_server_->Close();
}

void HubServers::CloseServers() {
  if (pair_server_) pair_server_->Close();
  if (api_server_) api_server_->Close();
  if (admin_server_) admin_server_->Close();
}

void HubServers::CloseListeners() {
  pair_ln_.Close();
  api_ln_.Close();
  admin_sock_.Close();
}

}  // namespace tavrel::worker
