// A server for peer tests: the mux over a route table on a loopback port,
// served on a thread of its own until the object goes; and the routes most
// tests serve.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "httpserver/listener.h"
#include "httpserver/mux.h"
#include "httpserver/reply.h"
#include "httpserver/server.h"

namespace tavrel::httpserver {

// A JSON status, a JSON echo (1 MiB), a 4 KiB upload, a handler that
// throws, an error with retry_after, the caller's key, and a reply flushed
// in two parts.
inline RouteTable TestRoutes() {
  return {
      {"GET", "/v1/status",
       [](ResponseWriter& w, Request&) {
         WriteJson(w, 200, json::Json{{"ok", true}});
       },
       0},
      {"POST", "/v1/echo",
       [](ResponseWriter& w, Request& r) {
         std::string a;
         if (!Decode(w, r, [&](const json::Json& v) {
               json::ObjectReader reader(v);
               a = reader.Required<std::string>("a");
               reader.Finish();
             })) {
           return;
         }
         WriteJson(w, 200, json::Json{{"size", a.size()}});
       },
       0},
      {"PUT", "/v1/audio",
       [](ResponseWriter& w, Request& r) {
         if (Decode(
                 w, r, [](const json::Json&) {}, true))
           w.WriteHeader(204);
       },
       4096},
      {"GET", "/v1/panic", [](ResponseWriter&, Request&) { throw std::logic_error("boom"); }, 0},
      {"GET", "/v1/limited",
       [](ResponseWriter& w, Request&) {
         WriteError(w, 429, "rate_limited", "too many attempts", json::Json{{"retry_after", 30}});
       },
       0},
      {"GET", "/v1/whoami",
       [](ResponseWriter& w, Request& r) {
         WriteJson(w, 200, json::Json{{"key", base::HexEncode(r.client_key)}});
       },
       0},
      {"GET", "/v1/stream",
       [](ResponseWriter& w, Request&) {
         w.Header().Set("Content-Type", "text/event-stream");
         w.Write("data: one\n\n");
         w.Flush();
         w.Write("data: two\n\n");
       },
       0},
  };
}

class TestServer {
 public:
  TestServer(ServerOptions options, RouteTable routes, Listener listener = Listen("127.0.0.1:0", false))
      : server_(std::make_shared<Mux>(MuxOptions{.listener = "api"}, std::move(routes)), std::move(options)),
        port_(listener.Port()),
        thread_([this, l = std::move(listener)]() mutable { server_.Serve(std::move(l)); }) {}
  ~TestServer() {
    server_.Close();
    thread_.join();
  }
  Server& server() { return server_; }
  std::string Url(std::string_view path) const { return "https://127.0.0.1:" + Port() + std::string(path); }
  std::string HostPort() const { return "127.0.0.1:" + Port(); }
  std::string Port() const { return std::to_string(port_); }

 private:
  Server server_;
  int port_;
  std::thread thread_;
};

}  // namespace tavrel::httpserver
