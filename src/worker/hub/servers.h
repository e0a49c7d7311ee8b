// The hub's three servers and what they listen on: the pairing and API TLS
// listeners, bound when made (a taken port or a public address fails the
// worker's New there), and the admin socket, bound by ListenAdmin (the
// worker's last step but the owner's: a second worker of the same data
// directory fails there). Serve makes the servers and serves each on a
// task; Shutdown ends them for the run's end.
//
// Threads: the worker's thread makes, serves, shuts down and closes;
// CloseApiConnections may run on any thread once Serve returned (the
// servers are never replaced after). No lock of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "httpserver/handler.h"
#include "httpserver/listener.h"
#include "httpserver/mux.h"
#include "httpserver/server.h"
#include "httpserver/tls.h"
#include "platform/admin_socket.h"

namespace tavrel::store {
struct TlsCertificate;
}

namespace tavrel::worker {

struct Config;
class TaskGroup;

struct ServeOptions {
  TaskGroup* tasks = nullptr;  // each server is served on one of its tasks
  base::Clock* clock = nullptr;
  const store::TlsCertificate* cert = nullptr;  // both TLS listeners present it
  // The API listener's check at the handshake and of every request.
  httpserver::ClientCheck verify_client;
  httpserver::Gate api_check;
  httpserver::RouteTable pair_routes, api_routes, admin_routes;
  // The first error of the pairing or API server (the admin server's end
  // is only logged: the admin socket is a convenience).
  std::function<void(const std::string& error)> failed;
};

class HubServers {
 public:
  // Binds the pairing and API listeners. Throws "worker: refusing to
  // listen on public address ..." and the bind errors of
  // httpserver::Listen, having closed what it bound.
  explicit HubServers(const Config& config);
  ~HubServers();
  HubServers(const HubServers&) = delete;
  HubServers& operator=(const HubServers&) = delete;

  // Binds the admin socket for the data directory, open to the account
  // named by its admin.sid (else the worker's own). Throws the socket's
  // errors (platform::kErrAdminBusy).
  void ListenAdmin(const std::filesystem::path& data_dir);

  // The addresses the listeners are bound to ("[::]:8444") and their ports.
  const std::string& PairAddress() const { return pair_address_; }
  const std::string& ApiAddress() const { return api_address_; }
  int PairPort() const { return pair_port_; }
  int ApiPort() const { return api_port_; }

  // Makes the three servers and serves them on tasks, pairing first. Once.
  void Serve(ServeOptions options);
  // Closes the API server's connections that pick selects; nothing before
  // Serve.
  void CloseApiConnections(const std::function<bool(const httpserver::ConnectionInfo&)>& pick);
  // The run's end: the pairing and API servers finish their requests
  // within grace (both together), then all three close; the admin socket
  // gets no grace.
  void Shutdown(std::chrono::milliseconds grace);
  // Closes the servers at once; nothing for those never made.
  void CloseServers();
  // Closes the listeners and the admin socket that were never served.
  void CloseListeners();

 private:
  httpserver::Listener pair_ln_, api_ln_;
  std::string pair_address_, api_address_;
  int pair_port_ = 0, api_port_ = 0;
  platform::AdminSocket admin_sock_;
  std::optional<uid_t> admin_uid_;  // the data directory's admin.sid
  std::shared_ptr<httpserver::Server> pair_server_, api_server_, admin_server_;
};

}  // namespace tavrel::worker
