// The share grants as the admin socket lists them, and the hub's own
// deny-list: a blocked grant stays stored and active, but no viewer can use
// it until it is unblocked.
#include "httpserver/reply.h"
#include "store/sharing.h"
#include "worker/admin/admin.h"
#include "worker/hub/config.h"

namespace tavrel::worker {

using httpserver::Request;
using httpserver::ResponseWriter;

namespace {

// Grant ids are at most 64 characters; a longer one names no grant.
constexpr size_t kMaxGrantId = 64;

}  // namespace

json::Json Admin::AdminGrantJson(const store::StoredGrant& g) {
  json::Json j = opts_.grant_json(g);
  bool blocked = true;
  try {
    blocked = store::GrantBlocked(store_, g.id);
  } catch (const std::exception&) {
    // Unknown counts as blocked, as it does for the viewer checks.
  }
  j["blocked"] = blocked;
  j["role"] = "viewer";
  json::Json devices = json::Json::array();
  try {
    for (const auto& d : store::GrantDevices(store_, g.id)) {
      devices.push_back({{"name", d.name}, {"last_seen_ms", d.last_seen_ms}});
    }
  } catch (const std::exception&) {
    devices = json::Json::array();
  }
  j["devices"] = std::move(devices);
  return j;
}

void Admin::HandleAdminGrants(ResponseWriter& w, Request&) {
  json::Json items = json::Json::array();
  try {
    for (const auto& g : store::Grants(store_, "")) items.push_back(AdminGrantJson(g));
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "grants", e);
    return;
  }
  httpserver::WriteJson(w, 200, {{"items", std::move(items)}, {"next", nullptr}});
}

void Admin::SetGrantBlocked(ResponseWriter& w, Request& r, bool block) {
  if (!httpserver::Decode(
          w, r, [](const json::Json& body) { json::ObjectReader(body).Finish(); }, true)) {
    return;
  }
  const std::string id = r.PathValue("id");
  store::StoredGrant grant;
  bool before = false;
  try {
    if (id.size() > kMaxGrantId) throw Error(store::kErrNotFound);
    grant = store::GetGrant(store_, id);
    before = store::GrantBlocked(store_, id);
    store::SetGrantBlocked(store_, id, block, clock_.NowMs());
  } catch (const Error& e) {
    if (e.Is(store::kErrNotFound)) {
      httpserver::WriteError(w, 404, "not_found", "no such grant");
    } else {
      httpserver::InternalError(w, "grants", e);
    }
    return;
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "grants", e);
    return;
  }
  // Its viewers go at once, also when it was blocked already.
  if (block) opts_.close_shared(id);
  if (before != block) {
    opts_.system_event(block ? "share.blocked" : "share.unblocked", "", grant.account_id);
    opts_.journal(block ? "grant.block" : "grant.unblock", "", "admin", {id});
  }
  httpserver::WriteJson(w, 200, AdminGrantJson(grant));
}

}  // namespace tavrel::worker
