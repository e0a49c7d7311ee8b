#include "worker/zones/zone_access.h"

#include <algorithm>

#include "httpserver/reply.h"
#include "store/cameras.h"
#include "worker/hub/principal.h"
#include "worker/shares/grantview.h"

namespace tavrel::worker {
namespace {

bool Covered(const std::vector<std::string>& cameras, const std::string& did) {
  return std::binary_search(cameras.begin(), cameras.end(), did);
}

// Kinds that reach outside the hub or other zones and locks: a shared
// viewer's zone runs none of them.
bool OutsideAction(const rules::Action& a) {
  if (a.kind == "http_post" || a.kind == "sound" || a.kind == "speaker") return true;
  if (a.kind == "state" && (!a.zone_id.empty() || a.state == "armed" || a.state == "disarmed")) return true;
  return std::any_of(a.actions.begin(), a.actions.end(), OutsideAction);
}

bool HasOutsideAction(const zones::ZoneDef& def) {
  if (std::any_of(def.actions.begin(), def.actions.end(), OutsideAction)) return true;
  return std::any_of(def.rules.begin(), def.rules.end(), [](const zones::WatchRule& r) {
    return std::any_of(r.actions.begin(), r.actions.end(), OutsideAction);
  });
}

bool AllCovered(const std::vector<std::string>& cameras, const zones::ZoneDef& def) {
  return std::all_of(def.did_zones.begin(), def.did_zones.end(),
                     [&](const zones::Binding& b) { return Covered(cameras, b.did); });
}

std::vector<std::string> SortedDutyPoints(const zones::ZoneDef* def) {
  std::vector<std::string> ids = def != nullptr ? def->duty_point_ids : std::vector<std::string>{};
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

std::string OwnerName(store::Store& store) {
  try {
    std::string name = store::GetPairing(store).owner_name;
    if (!name.empty()) return name;
  } catch (const std::exception&) {
    // An unreadable pairing row names the owner by role.
  }
  return "owner";
}

zones::Actor ActorOf(store::Store& store, const Caller& caller) {
  if (caller.role == Role::kViewer && caller.view) {
    return {{"role", "shared"}, {"account_id", caller.view->Current().account_id}};
  }
  zones::Actor actor = {{"role", "owner"}, {"name", OwnerName(store)}};
  if (caller.credential == Credential::kAccount) actor["via"] = "account_key";
  return actor;
}

bool ZoneVisible(const GrantView* view, bool all_cameras, const zones::ZoneDef& def) {
  if (view == nullptr) return true;
  if (!view->Has("alerts")) return false;
  const std::vector<std::string> cameras = view->Cameras();
  const auto covered = [&](const zones::Binding& b) { return Covered(cameras, b.did); };
  if (all_cameras) return !def.did_zones.empty() && std::all_of(def.did_zones.begin(), def.did_zones.end(), covered);
  return std::any_of(def.did_zones.begin(), def.did_zones.end(), covered);
}

bool ZoneChangeRefused(const GrantView* view, const zones::ZoneDef* next, const zones::ZoneDef* old) {
  if (view == nullptr) return false;
  if (!view->Has("settings") || !view->Has("alerts")) return true;
  const std::vector<std::string> cameras = view->Cameras();
  for (const zones::ZoneDef* def : {next, old}) {
    if (def == nullptr) continue;
    if (!AllCovered(cameras, *def) || HasOutsideAction(*def)) return true;
  }
  // A deletion has no new duty points to compare.
  return next != nullptr && SortedDutyPoints(next) != SortedDutyPoints(old);
}

bool SharedZoneRefused(httpserver::ResponseWriter& w, const GrantView* view, const zones::ZoneDef* next,
                       const zones::ZoneDef* old) {
  if (!ZoneChangeRefused(view, next, old)) return false;
  httpserver::WriteError(w, 403, "forbidden", kSharedZoneRefusal);
  return true;
}

}  // namespace tavrel::worker
