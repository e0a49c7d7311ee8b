// The API listener's route table: one list of rows (method, path, body
// limit, the route sets it belongs to, whether its feature is built) in the
// order of the API, from which the listener's table and the route sets are
// built. It is the authorisation's source of truth. Handlers come from the
// features, each binding its own rows by route key (RouteBindings); a row
// whose feature is not built yet has no handler and answers 501
// unsupported.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "httpserver/mux.h"
#include "worker/hub/principal.h"

namespace tavrel::worker {

// Whether the request's role is explicitly the owner's or the admin
// channel's: only those see camera connections.
bool OwnerOrAdmin(const httpserver::Request& r);
// The share viewer calling, or null for any other role.
const Caller* ViewerOf(const httpserver::Request& r);

// A route's key as the tables name it: "METHOD /path".
std::string RouteKey(std::string_view method, std::string_view path);

// Handlers bound by route key. Each feature binds its own rows; the tables
// (ApiRoutes, AdminRoutes) then take each row's handler from here. Binding
// a key twice is kept and reported by BindingFaults, never silently
// replaced. Not thread-safe: filled on one thread, then only read.
class RouteBindings {
 public:
  void Bind(std::string_view method, std::string_view path, httpserver::HandlerFunc handler);
  // Binds a member handler of a service that outlives the table.
  template <typename Service>
  void Bind(std::string_view method, std::string_view path, Service* service,
            void (Service::*fn)(httpserver::ResponseWriter&, httpserver::Request&)) {
    Bind(method, path, [service, fn](httpserver::ResponseWriter& w, httpserver::Request& r) { (service->*fn)(w, r); });
  }
  // The handler bound to key; null when none.
  const httpserver::HandlerFunc* Find(std::string_view key) const;
  // Every key bound, with how often, in key order.
  std::vector<std::pair<std::string, int>> Counts() const;

 private:
  struct Entry {
    httpserver::HandlerFunc handler;
    int count = 0;
  };
  std::map<std::string, Entry, std::less<>> bound_;
};

enum RouteSet : unsigned {
  kQuietSet = 1u << 0,       // successes under 500 ms leave no request log line
  kViewerLiveSet = 1u << 1,  // a share viewer with a usable grant may call it
  kPtzSet = 1u << 2,         // opened to a viewer by the grant's PTZ permission
  kTalkSet = 1u << 3,        // opened to a viewer by the grant's talk permission
  kViewerSet = 1u << 4,      // every viewer on a session's "api" channel may call it
  kCheckinReadSet = 1u << 5,  // also open to a session's caller that proved no key ("viewer")
};

struct ApiRow {
  std::string_view method;
  std::string_view path;
  int64_t limit;  // 0: 1 MiB
  unsigned sets;
  bool built;  // false: its feature is not built yet; it answers 501
};

inline constexpr bool kBuilt = true;
inline constexpr bool kUnbuilt = false;

// Answers 501 unsupported: the route exists but this build has no handler.
void Unsupported(httpserver::ResponseWriter& w, httpserver::Request& r);

// The 223 rows, in the order the table is assembled.
std::span<const ApiRow> ApiRows();

// What is wrong with the bindings against the rows, one line each: a key
// bound twice ("bound twice: GET /v1/x"), a key that names no row ("no
// such row: ..."); with complete, also a built row left unbound and an
// unbuilt row that was bound. Empty when sound.
std::vector<std::string> BindingFaults(const RouteBindings& bindings, bool complete);

// The listener's table; rows without a handler answer with missing (501
// unsupported unless a test counts them). Every row first runs AdmitCaller
// (localviewer.h): no handler runs for a request without a principal that
// may call the route. Throws Error "worker: route table: ..." when a key
// is bound twice or names no row, so a start-up with a stray binding fails.
httpserver::RouteTable ApiRoutes(const RouteBindings& bindings, const httpserver::HandlerFunc& missing = Unsupported);

// The route sets, built once from ApiRows (the quiet set also holds the
// admin pipe's polled routes).
const std::unordered_set<std::string>& QuietRoutes();
const std::unordered_set<std::string>& ViewerLiveRoutes();
// The common routes of every viewer on a session's "api" channel, and the
// check-in reads opened there to a caller that proved no key.
const std::unordered_set<std::string>& ViewerRoutes();
const std::unordered_set<std::string>& CheckinReadRoutes();
const std::unordered_set<std::string>& PtzRoutes();
const std::unordered_set<std::string>& TalkRoutes();


}  // namespace tavrel::worker
