// The admin channel's route table: 42 rows under /admin/v1/. Some rows
// reuse the API's handlers (they answer exactly as on the API listener),
// the rest exist only on the admin socket. A row whose feature is not built
// yet answers 501 unsupported.
//
// Requests on the admin socket carry no credential: who may send them was
// decided when the connection was accepted (the socket's peer check), so
// every handler treats them as the owner's.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "httpserver/mux.h"
#include "worker/routes.h"

namespace tavrel::worker {

// The admin-only handlers the worker has today; an empty one counts as
// none.
struct AdminHandlers {
  httpserver::HandlerFunc pair;              // POST /admin/v1/pair
  httpserver::HandlerFunc cloud;             // GET /admin/v1/cloud
  httpserver::HandlerFunc cloud_put;         // PUT /admin/v1/cloud
  httpserver::HandlerFunc reset;             // POST /admin/v1/reset
  httpserver::HandlerFunc journal;           // GET /admin/v1/journal
  httpserver::HandlerFunc recording_pause;   // POST /admin/v1/recording/pause
  httpserver::HandlerFunc recording_resume;  // POST /admin/v1/recording/resume
  httpserver::HandlerFunc events;            // GET /admin/v1/events
  httpserver::HandlerFunc probe;             // POST /admin/v1/cameras/{did}/probe
  httpserver::HandlerFunc session;           // POST .../accounts/{provider}/session, /xiaomi/session
  httpserver::HandlerFunc grants;            // GET /admin/v1/grants
  httpserver::HandlerFunc grant_block;       // POST /admin/v1/grants/{id}/block
  httpserver::HandlerFunc grant_unblock;     // POST /admin/v1/grants/{id}/unblock
  httpserver::HandlerFunc pprof;             // GET /admin/v1/debug/pprof/{name}
  httpserver::HandlerFunc update;            // GET /admin/v1/update
  httpserver::HandlerFunc update_check;      // POST /admin/v1/update/check
  httpserver::HandlerFunc update_apply;      // POST /admin/v1/update/apply
  httpserver::HandlerFunc owner_device_delete;  // DELETE /admin/v1/owner/devices/{id}
  httpserver::HandlerFunc alarm_selftest;  // POST /admin/v1/cameras/{did}/alarm-listening/selftest
};

// A row answers with the API's handler or an admin-only one (at most one
// of the two is set; neither: not built yet).
struct AdminRow {
  std::string_view method;
  std::string_view path;
  int64_t limit;                                   // 0: 1 MiB
  httpserver::HandlerFunc ApiHandlers::* api;      // the very handler of the API route
  httpserver::HandlerFunc AdminHandlers::* admin;  // a handler only the socket has
};

// The 42 rows in their order.
std::span<const AdminRow> AdminRows();

// The admin listener's table; rows without a handler answer 501.
httpserver::RouteTable AdminRoutes(const ApiHandlers& api, const AdminHandlers& admin);

}  // namespace tavrel::worker
