#include "worker/admin_routes.h"


namespace tavrel::worker {
namespace {

constexpr int64_t k4K = 4'096;

const AdminRow kRows[] = {
    {"GET", "/admin/v1/status", 0, &ApiHandlers::status, nullptr},
    {"POST", "/admin/v1/pair", 0, nullptr, &AdminHandlers::pair},
    {"GET", "/admin/v1/cameras", 0, &ApiHandlers::cameras, nullptr},
    {"POST", "/admin/v1/cameras/refresh", 0, &ApiHandlers::cameras_refresh, nullptr},
    {"PUT", "/admin/v1/cameras/{did}", 0, &ApiHandlers::camera_update, nullptr},
    {"POST", "/admin/v1/cameras", 0, &ApiHandlers::camera_create, nullptr},
    {"DELETE", "/admin/v1/cameras/{did}", 0, &ApiHandlers::camera_delete, nullptr},
    {"POST", "/admin/v1/cameras/{did}/probe", 0, nullptr, &AdminHandlers::probe},
    {"GET", "/admin/v1/providers", 0, &ApiHandlers::providers, nullptr},
    {"GET", "/admin/v1/accounts", 0, &ApiHandlers::accounts, nullptr},
    {"GET", "/admin/v1/accounts/{provider}", 0, &ApiHandlers::account, nullptr},
    {"POST", "/admin/v1/accounts/{provider}/session", 0, nullptr, &AdminHandlers::session},
    {"DELETE", "/admin/v1/accounts/{provider}", 0, &ApiHandlers::account_logout, nullptr},
    {"POST", "/admin/v1/xiaomi/session", 0, nullptr, &AdminHandlers::session},
    {"DELETE", "/admin/v1/xiaomi", 0, &ApiHandlers::mi_logout, nullptr},
    {"GET", "/admin/v1/cloud", 0, nullptr, &AdminHandlers::cloud},
    {"POST", "/admin/v1/cloud/link", 0, &ApiHandlers::cloud_link, nullptr},
    {"DELETE", "/admin/v1/cloud/link", 0, &ApiHandlers::cloud_unlink, nullptr},
    {"GET", "/admin/v1/storage", 0, &ApiHandlers::storage, nullptr},
    {"POST", "/admin/v1/reset", 0, nullptr, &AdminHandlers::reset},
    {"GET", "/admin/v1/journal", 0, nullptr, &AdminHandlers::journal},
    {"GET", "/admin/v1/grants", 0, nullptr, &AdminHandlers::grants},
    {"POST", "/admin/v1/grants/{id}/block", 0, nullptr, &AdminHandlers::grant_block},
    {"POST", "/admin/v1/grants/{id}/unblock", 0, nullptr, &AdminHandlers::grant_unblock},
    {"PUT", "/admin/v1/storage", 0, &ApiHandlers::storage_put, nullptr},
    {"POST", "/admin/v1/recording/pause", 0, nullptr, &AdminHandlers::recording_pause},
    {"POST", "/admin/v1/recording/resume", 0, nullptr, &AdminHandlers::recording_resume},
    {"PUT", "/admin/v1/cloud", 0, nullptr, &AdminHandlers::cloud_put},
    {"GET", "/admin/v1/update", 0, nullptr, &AdminHandlers::update},
    {"POST", "/admin/v1/update/check", 0, nullptr, &AdminHandlers::update_check},
    {"POST", "/admin/v1/update/apply", 0, nullptr, &AdminHandlers::update_apply},
    {"GET", "/admin/v1/events", 0, nullptr, &AdminHandlers::events},
    {"GET", "/admin/v1/audio", 0, &ApiHandlers::audio, nullptr},
    {"PUT", "/admin/v1/audio", k4K, &ApiHandlers::audio_put, nullptr},
    {"POST", "/admin/v1/audio/test", k4K, &ApiHandlers::audio_test, nullptr},
    {"GET", "/admin/v1/alarm-listening", 0, &ApiHandlers::alarm_list, nullptr},
    {"GET", "/admin/v1/cameras/{did}/alarm-listening", 0, &ApiHandlers::alarm_get, nullptr},
    {"PUT", "/admin/v1/cameras/{did}/alarm-listening", k4K, &ApiHandlers::alarm_put, nullptr},
    {"POST", "/admin/v1/cameras/{did}/alarm-listening/selftest", k4K, nullptr, &AdminHandlers::alarm_selftest},
    {"GET", "/admin/v1/owner", 0, &ApiHandlers::owner_devices, nullptr},
    {"DELETE", "/admin/v1/owner/devices/{id}", 0, nullptr, &AdminHandlers::owner_device_delete},
    {"GET", "/admin/v1/debug/pprof/{name}", 0, nullptr, &AdminHandlers::pprof},
};

}  // namespace

std::span<const AdminRow> AdminRows() { return kRows; }

httpserver::RouteTable AdminRoutes(const ApiHandlers& api, const AdminHandlers& admin) {
  httpserver::RouteTable table;
  table.reserve(std::size(kRows));
  for (const auto& row : kRows) {
    httpserver::HandlerFunc handler;
    if (row.api != nullptr) handler = api.*row.api;
    if (row.admin != nullptr) handler = admin.*row.admin;
    if (!handler) handler = Unsupported;
    table.push_back({std::string(row.method), std::string(row.path), std::move(handler), row.limit});
  }
  return table;
}

}  // namespace tavrel::worker
