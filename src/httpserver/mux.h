// The route mux: one handler for one listener, built from a table of routes.
//
// Matching goes segment by segment ("{name}" matches one non-empty segment,
// anything else literally; no prefixes, so a trailing slash is another
// path). A literal segment beats a wildcard, a GET route also answers HEAD,
// and a request no route fits (also one whose path only fits under another
// method) gets the plain 404 not_found "no such endpoint".
//
// Around every route's handler the mux sets Cache-Control "no-store" and
// X-Content-Type-Options "nosniff", runs the listener's viewer check, brings
// camera ids to canonical form, runs the settings scope, catches a
// handler's exception ("handler panic", 500 when nothing was sent yet; a body past
// the route's limit, read by the handler itself, 413 too_large) and
// logs "request" at debug level with the route key, never the path or
// query; refusals (4xx) also make an info line "requests refused", at most
// one a period (log::Limited) with the count of the others.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "httpserver/handler.h"

namespace tavrel::log {
class Limited;
}

namespace tavrel::httpserver {

using HandlerFunc = std::function<void(ResponseWriter&, Request&)>;

inline constexpr int64_t kDefaultBodyLimit = 1 << 20;

struct Route {
  std::string method;  // upper case
  std::string path;    // pattern, such as "/v1/cameras/{did}"
  HandlerFunc handler;
  int64_t limit = 0;   // largest body in bytes; 0 means 1 MiB, negative 0
};
using RouteTable = std::vector<Route>;

// "GET /v1/status"
std::string RouteKey(const Route& route);

// A step before the handler. Returns false when it has answered and the
// request stops there.
using Gate = std::function<bool(ResponseWriter&, Request&)>;

struct MuxOptions {
  std::string listener{};  // named in the request log: "pair", "api", "admin", ...
  Gate viewer_check{};     // runs first; empty lets everything through
  Gate settings_scope{};   // runs after camera ids are normalised
  // Route keys whose successes under 500 ms are not logged.
  std::unordered_set<std::string> quiet{};
  base::Clock* clock = nullptr;  // for the request time; the system clock when null
};

class Mux : public Handler {
 public:
  // Throws Error on a malformed pattern or two rows with one route key.
  Mux(MuxOptions options, RouteTable routes);
  ~Mux() override;

  uint64_t Prepare(Request& request) const override;
  void Serve(ResponseWriter& w, Request& request) const override;

 private:
  struct Node;
  struct Entry;
  // segments gets the request path's unescaped segments.
  const Entry* Match(const Request& request, std::vector<std::string>& segments) const;
  void ServeRoute(const Entry& entry, ResponseWriter& w, Request& request) const;

  MuxOptions options_;
  std::vector<Entry> entries_;
  std::unique_ptr<Node> root_;
  std::unordered_map<std::string, size_t> by_key_;
  std::unique_ptr<log::Limited> refused_;
};

}  // namespace tavrel::httpserver
