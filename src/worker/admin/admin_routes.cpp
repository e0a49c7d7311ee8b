#include "worker/admin/admin_routes.h"

#include <algorithm>

#include "base/error.h"

namespace tavrel::worker {
namespace {

constexpr int64_t k4K = 4'096;

const AdminRow kRows[] = {
    {"GET", "/admin/v1/status", 0, "GET /v1/status", kBuilt},
    {"POST", "/admin/v1/pair", 0, "", kBuilt},
    {"GET", "/admin/v1/cameras", 0, "GET /v1/cameras", kBuilt},
    {"POST", "/admin/v1/cameras/refresh", 0, "POST /v1/cameras/refresh", kBuilt},
    {"PUT", "/admin/v1/cameras/{did}", 0, "PUT /v1/cameras/{did}", kBuilt},
    {"POST", "/admin/v1/cameras", 0, "POST /v1/cameras", kBuilt},
    {"DELETE", "/admin/v1/cameras/{did}", 0, "DELETE /v1/cameras/{did}", kBuilt},
    {"POST", "/admin/v1/cameras/{did}/probe", 0, "", kBuilt},
    {"GET", "/admin/v1/providers", 0, "GET /v1/providers", kBuilt},
    {"GET", "/admin/v1/accounts", 0, "GET /v1/accounts", kBuilt},
    {"GET", "/admin/v1/accounts/{provider}", 0, "GET /v1/accounts/{provider}", kBuilt},
    {"POST", "/admin/v1/accounts/{provider}/session", 0, "", kBuilt},
    {"DELETE", "/admin/v1/accounts/{provider}", 0, "DELETE /v1/accounts/{provider}", kBuilt},
    {"POST", "/admin/v1/xiaomi/session", 0, "", kBuilt},
    {"DELETE", "/admin/v1/xiaomi", 0, "DELETE /v1/xiaomi", kBuilt},
    {"GET", "/admin/v1/cloud", 0, "", kBuilt},
    {"POST", "/admin/v1/cloud/link", 0, "POST /v1/cloud/link", kBuilt},
    {"DELETE", "/admin/v1/cloud/link", 0, "DELETE /v1/cloud/link", kBuilt},
    {"GET", "/admin/v1/storage", 0, "GET /v1/storage", kBuilt},
    {"POST", "/admin/v1/reset", 0, "", kBuilt},
    {"GET", "/admin/v1/journal", 0, "", kBuilt},
    {"GET", "/admin/v1/grants", 0, "", kBuilt},
    {"POST", "/admin/v1/grants/{id}/block", 0, "", kBuilt},
    {"POST", "/admin/v1/grants/{id}/unblock", 0, "", kBuilt},
    {"PUT", "/admin/v1/storage", 0, "PUT /v1/storage", kBuilt},
    {"POST", "/admin/v1/recording/pause", 0, "", kBuilt},
    {"POST", "/admin/v1/recording/resume", 0, "", kBuilt},
    {"PUT", "/admin/v1/cloud", 0, "", kBuilt},
    {"GET", "/admin/v1/update", 0, "", kBuilt},
    {"POST", "/admin/v1/update/check", 0, "", kBuilt},
    {"POST", "/admin/v1/update/apply", 0, "", kBuilt},
    {"GET", "/admin/v1/events", 0, "", kBuilt},
    {"GET", "/admin/v1/audio", 0, "GET /v1/audio", kBuilt},
    {"PUT", "/admin/v1/audio", k4K, "PUT /v1/audio", kBuilt},
    {"POST", "/admin/v1/audio/test", k4K, "POST /v1/audio/test", kBuilt},
    {"GET", "/admin/v1/alarm-listening", 0, "GET /v1/alarm-listening", kBuilt},
    {"GET", "/admin/v1/cameras/{did}/alarm-listening", 0, "GET /v1/cameras/{did}/alarm-listening", kBuilt},
    {"PUT", "/admin/v1/cameras/{did}/alarm-listening", k4K, "PUT /v1/cameras/{did}/alarm-listening", kBuilt},
    {"POST", "/admin/v1/cameras/{did}/alarm-listening/selftest", k4K, "", kBuilt},
    {"GET", "/admin/v1/owner", 0, "GET /v1/owner/devices", kBuilt},
    {"DELETE", "/admin/v1/owner/devices/{id}", 0, "", kBuilt},
    {"GET", "/admin/v1/debug/pprof/{name}", 0, "", kBuilt},
};

}  // namespace

std::span<const AdminRow> AdminRows() { return kRows; }

httpserver::RouteTable AdminRoutes(const RouteBindings& api, const RouteBindings& admin) {
  std::string faults;
  for (const auto& [key, count] : admin.Counts()) {
    const bool own_row = std::any_of(std::begin(kRows), std::end(kRows), [&key = key](const AdminRow& row) {
      return row.api.empty() && RouteKey(row.method, row.path) == key;
    });
    if (!own_row) faults += " no such row: " + key + ";";
    if (own_row && count > 1) faults += " bound twice: " + key + ";";
  }
  if (!faults.empty()) {
    faults.pop_back();
    throw Error("worker: admin route table:" + faults);
  }
  httpserver::RouteTable table;
  table.reserve(std::size(kRows));
  for (const auto& row : kRows) {
    const httpserver::HandlerFunc* bound =
        row.api.empty() ? admin.Find(RouteKey(row.method, row.path)) : api.Find(row.api);
    httpserver::HandlerFunc handler = bound != nullptr && *bound ? *bound : httpserver::HandlerFunc(Unsupported);
    table.push_back({std::string(row.method), std::string(row.path), std::move(handler), row.limit});
  }
  return table;
}

}  // namespace tavrel::worker
