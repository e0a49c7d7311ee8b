#include "worker/hub/localviewer.h"

#include <algorithm>

#include "base/secret_equal.h"
#include "httpserver/reply.h"
#include "store/sharing.h"
#include "worker/hub/routes.h"
#include "worker/shares/sharing.h"

namespace tavrel::worker {
namespace {

constexpr std::string_view kOwnerOnly = "only the owner's device may do this";

// The stored grant verified with one of the owner's keys, bound to this hub
// and to the row's viewer key; none otherwise.
std::optional<sharing::Grant> ParseStoredGrant(const store::StoredGrant& row, const OwnerKeys& owner,
                                               std::string_view worker_id) {
  try {
    sharing::Grant g = ParseGrantWith(row.blob, owner.Signers());
    if (g.id == row.id && g.worker_id == worker_id && base::SecretEqual(g.account_key, row.account_key)) return g;
  } catch (const std::exception&) {
    // Not the owner's document: no grant.
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<const GrantView> GrantForKey(const ViewerContext& ctx, const OwnerKeys& owner,
                                             std::string_view worker_id, std::span<const uint8_t> key) {
  if (!owner.Device() || key.empty()) return nullptr;
  std::vector<store::StoredGrant> rows;
  try {
    rows = store::Grants(*ctx.store, "");
  } catch (const std::exception&) {
    return nullptr;
  }
  const int64_t now = ctx.clock->NowMs();
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    if (!base::SecretEqual(it->account_key, key)) continue;
    auto grant = ParseStoredGrant(*it, owner, worker_id);
    if (grant && GrantUsable(ctx, *grant, now)) {
      return std::make_shared<const GrantView>(ctx, std::move(*grant), "local", now);
    }
  }
  return nullptr;
}

std::vector<std::shared_ptr<const GrantView>> UsableGrants(const ViewerContext& ctx, const OwnerKeys& owner,
                                                           std::string_view worker_id, std::string_view account_id,
                                                           const std::string& session) {
  std::vector<std::shared_ptr<const GrantView>> out;
  if (!owner.Device()) return out;
  std::vector<store::StoredGrant> rows;
  try {
    rows = store::Grants(*ctx.store, account_id);
  } catch (const std::exception&) {
    return out;
  }
  const int64_t now = ctx.clock->NowMs();
  for (const auto& row : rows) {
    auto grant = ParseStoredGrant(row, owner, worker_id);
    if (grant && GrantUsable(ctx, *grant, now)) {
      out.push_back(std::make_shared<const GrantView>(ctx, std::move(*grant), session, now));
    }
  }
  return out;
}

bool ClassifyLocal(httpserver::ResponseWriter& w, httpserver::Request& r, const ViewerContext& ctx,
                   const OwnerKeys& owner, std::string_view worker_id) {
  // Deny by default: a request without a usable key is nobody's.
  if (r.client_key.empty()) {
    httpserver::WriteError(w, 403, "forbidden", kOwnerOnly);
    return false;
  }
  if (Credential c = owner.Of(r.client_key); c != Credential::kNone) {
    r.SetValue(Caller{Role::kOwner, {}, c, nullptr});
    return true;
  }
  auto view = GrantForKey(ctx, owner, worker_id, r.client_key);
  if (!view) {
    httpserver::WriteError(w, 403, "forbidden", "this share is no longer valid");
    return false;
  }
  r.SetValue(Caller{Role::kViewer, view->Cameras(), Credential::kNone, view});
  return true;
}

bool AdmitCaller(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (OwnerOrAdmin(r)) return true;
  const Caller* caller = r.Value<Caller>();
  if (caller != nullptr && caller->role == Role::kGuest) {
    if (ViewerRoutes().contains(r.route) || CheckinReadRoutes().contains(r.route)) return true;
    httpserver::WriteError(w, 403, "forbidden", kOwnerOnly);
    return false;
  }
  const Caller* viewer = ViewerOf(r);
  if (viewer == nullptr) {
    httpserver::WriteError(w, 403, "forbidden", kOwnerOnly);
    return false;
  }
  const bool granted = viewer->view && viewer->view->GrantedRoute(r.route);
  const auto& common = viewer->channel ? ViewerRoutes() : ViewerLiveRoutes();
  if (common.count(r.route) == 0 && !granted) {
    httpserver::WriteError(w, 403, "forbidden", kOwnerOnly);
    return false;
  }
  // Every camera a shared viewer names must be one of the share's (the
  // mux has brought it to canonical form).
  const std::string did = r.PathValue("did");
  if (r.route.find("{did}") != std::string::npos &&
      std::find(viewer->cameras.begin(), viewer->cameras.end(), did) == viewer->cameras.end()) {
    httpserver::WriteError(w, 404, "not_found", "no such camera");
    return false;
  }
  return true;
}

}  // namespace tavrel::worker
