#include "worker/admin_routes.h"

#include "worker/routes.h"

namespace tavrel::worker {
namespace {

constexpr int64_t k4K = 4'096;

const AdminRow kRows[] = {
    {"GET", "/admin/v1/status", 0, &AdminHandlers::status},
    {"POST", "/admin/v1/pair", 0, &AdminHandlers::pair},
    {"GET", "/admin/v1/cameras", 0, nullptr},
    {"POST", "/admin/v1/cameras/refresh", 0, nullptr},
    {"PUT", "/admin/v1/cameras/{did}", 0, nullptr},
    {"POST", "/admin/v1/cameras", 0, nullptr},
    {"DELETE", "/admin/v1/cameras/{did}", 0, nullptr},
    {"POST", "/admin/v1/cameras/{did}/probe", 0, nullptr},
    {"GET", "/admin/v1/providers", 0, nullptr},
    {"GET", "/admin/v1/accounts", 0, nullptr},
    {"GET", "/admin/v1/accounts/{provider}", 0, nullptr},
    {"POST", "/admin/v1/accounts/{provider}/session", 0, nullptr},
    {"DELETE", "/admin/v1/accounts/{provider}", 0, nullptr},
    {"POST", "/admin/v1/xiaomi/session", 0, nullptr},
    {"DELETE", "/admin/v1/xiaomi", 0, nullptr},
    {"GET", "/admin/v1/cloud", 0, &AdminHandlers::cloud},
    {"POST", "/admin/v1/cloud/link", 0, nullptr},
    {"DELETE", "/admin/v1/cloud/link", 0, nullptr},
    {"GET", "/admin/v1/storage", 0, nullptr},
    {"POST", "/admin/v1/reset", 0, &AdminHandlers::reset},
    {"GET", "/admin/v1/journal", 0, &AdminHandlers::journal},
    {"GET", "/admin/v1/grants", 0, nullptr},
    {"POST", "/admin/v1/grants/{id}/block", 0, nullptr},
    {"POST", "/admin/v1/grants/{id}/unblock", 0, nullptr},
    {"PUT", "/admin/v1/storage", 0, nullptr},
    {"POST", "/admin/v1/recording/pause", 0, &AdminHandlers::recording_pause},
    {"POST", "/admin/v1/recording/resume", 0, &AdminHandlers::recording_resume},
    {"PUT", "/admin/v1/cloud", 0, &AdminHandlers::cloud_put},
    {"GET", "/admin/v1/update", 0, nullptr},
    {"POST", "/admin/v1/update/check", 0, nullptr},
    {"POST", "/admin/v1/update/apply", 0, nullptr},
    {"GET", "/admin/v1/events", 0, &AdminHandlers::events},
    {"GET", "/admin/v1/audio", 0, nullptr},
    {"PUT", "/admin/v1/audio", k4K, nullptr},
    {"POST", "/admin/v1/audio/test", k4K, nullptr},
    {"GET", "/admin/v1/alarm-listening", 0, nullptr},
    {"GET", "/admin/v1/cameras/{did}/alarm-listening", 0, nullptr},
    {"PUT", "/admin/v1/cameras/{did}/alarm-listening", k4K, nullptr},
    {"POST", "/admin/v1/cameras/{did}/alarm-listening/selftest", k4K, nullptr},
    {"GET", "/admin/v1/owner", 0, nullptr},
    {"DELETE", "/admin/v1/owner/devices/{id}", 0, nullptr},
    {"GET", "/admin/v1/debug/pprof/{name}", 0, nullptr},
};

}  // namespace

std::span<const AdminRow> AdminRows() { return kRows; }

httpserver::RouteTable AdminRoutes(const AdminHandlers& handlers) {
  httpserver::RouteTable table;
  table.reserve(std::size(kRows));
  for (const auto& row : kRows) {
    httpserver::HandlerFunc handler;
    if (row.handler != nullptr) handler = handlers.*row.handler;
    if (!handler) handler = Unsupported;
    table.push_back({std::string(row.method), std::string(row.path), std::move(handler), row.limit});
  }
  return table;
}

}  // namespace tavrel::worker
