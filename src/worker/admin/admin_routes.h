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
#include "worker/hub/routes.h"

namespace tavrel::worker {

// A row answers with the API's handler for the API route it names, or with
// the admin-only handler bound to its own key.
struct AdminRow {
  std::string_view method;
  std::string_view path;
  int64_t limit;         // 0: 1 MiB
  std::string_view api;  // the API route key whose very handler answers; empty: admin-only
  bool built;            // false: its feature is not built yet; it answers 501
};

// The 42 rows in their order.
std::span<const AdminRow> AdminRows();

// The admin listener's table from the API's bindings and the admin-only
// ones (bound by the admin rows' own keys); rows without a handler answer
// 501. Throws Error "worker: admin route table: ..." when an admin-only key
// is bound twice or names no admin-only row.
httpserver::RouteTable AdminRoutes(const RouteBindings& api, const RouteBindings& admin);

}  // namespace tavrel::worker
