#include "worker/people/group_routes.h"

#include <optional>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/names.h"
#include "httpserver/reply.h"
#include "store/checkins.h"
#include "vision/gallery/errors.h"
#include "vision/gallery/store.h"
#include "worker/checkin/checkin_state.h"
#include "worker/people/family.h"
#include "worker/people/gallery_error.h"
#include "worker/people/gallery_id.h"
#include "worker/people/group_extra.h"

namespace tavrel::worker {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::WriteError;

constexpr char kNameMessage[] = "name must be 1 to 64 characters";

struct GroupBody {
  std::optional<std::string> name;
  std::optional<std::string> kind;  // create only
  std::optional<bool> alerts_as_known;
  GroupExtraInput extra;
};

GroupBody ReadGroupBody(const json::Json& v, bool create) {
  json::ObjectReader r(v);
  GroupBody b;
  b.name = r.Optional<std::string>("name");
  if (create) b.kind = r.Optional<std::string>("kind");
  b.alerts_as_known = r.Optional<bool>("alerts_as_known");
  b.extra.expected_start = r.Optional<std::string>("expected_start");
  b.extra.color = r.Optional<std::string>("color");
  b.extra.icon = r.Optional<std::string>("icon");
  r.Finish();
  return b;
}

json::Json OrNull(const std::optional<std::string>& v) { return v ? json::Json(*v) : json::Json(nullptr); }

}  // namespace

void GroupRoutes::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/groups", this, &GroupRoutes::HandleGroups);
  b.Bind("POST", "/v1/groups", this, &GroupRoutes::HandleGroupCreate);
  b.Bind("GET", "/v1/groups/{gid}", this, &GroupRoutes::HandleGroup);
  b.Bind("PUT", "/v1/groups/{gid}", this, &GroupRoutes::HandleGroupUpdate);
  b.Bind("DELETE", "/v1/groups/{gid}", this, &GroupRoutes::HandleGroupDelete);
}

std::shared_ptr<gallery::Store> GroupRoutes::Gallery() const {
  auto g = o_.gallery ? o_.gallery() : nullptr;
  if (!g) throw Error(gallery::kErrClosed);
  return g;
}

void GroupRoutes::Fail(ResponseWriter& w, const std::exception& e) const {
  GalleryError(w, "groups", "group", e, o_.vision_why ? o_.vision_why() : "");
}

json::Json GroupRoutes::View(gallery::Store& g, const gallery::Group& group) {
  std::vector<std::string> ids;
  for (const auto& p : g.Members(group.id)) ids.push_back(p.id);
  const GroupExtraInput extra = GroupExtra(*o_.store, group.id);
  json::Json view = group;
  view["expected_start"] = OrNull(extra.expected_start);
  view["color"] = OrNull(extra.color);
  view["icon"] = OrNull(extra.icon);
  view["members"] = ids;
  view["member_info"] = o_.checkin != nullptr ? o_.checkin->MemberInfos(group.id, ids) : json::Json::array();
  return view;
}

void GroupRoutes::HandleGroups(ResponseWriter& w, Request&) {
  json::Json items = json::Json::array();
  try {
    auto g = Gallery();
    for (const auto& group : g->ListGroups()) items.push_back(View(*g, group));
  } catch (const std::exception& e) {
    return Fail(w, e);
  }
  httpserver::WriteJson(w, 200, {{"items", items}, {"next", nullptr}});
}

void GroupRoutes::HandleGroupCreate(ResponseWriter& w, Request& r) {
  GroupBody body;
  if (!httpserver::Decode(w, r, [&](const json::Json& v) { body = ReadGroupBody(v, true); })) return;
  std::string kind = body.kind.value_or("");
  if (kind.empty()) kind = "custom";
  if (kind != "staff" && kind != "custom") {
    return WriteError(w, 422, "invalid_request", "kind must be staff or custom (the family group exists already)");
  }
  if (!base::ValidUserName(body.name.value_or(""))) return WriteError(w, 422, "invalid_request", kNameMessage);
  if (!body.extra.Validate(w, kind)) return;
  std::shared_ptr<gallery::Store> g;
  gallery::Group group;
  try {
    g = Gallery();
    group = g->CreateGroupOf(*body.name, kind, body.alerts_as_known.value_or(true));
  } catch (const std::exception& e) {
    return Fail(w, e);
  }
  try {
    SaveGroupExtra(*o_.store, group.id, body.extra);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "groups", e);
  }
  log::Info("group created", {{"group_id", group.id}, {"kind", kind}});
  try {
    httpserver::WriteJson(w, 201, View(*g, group));
  } catch (const std::exception& e) {
    Fail(w, e);
  }
}

void GroupRoutes::HandleGroup(ResponseWriter& w, Request& r) {
  auto id = GroupID(w, r);
  if (!id) return;
  try {
    auto g = Gallery();
    httpserver::WriteJson(w, 200, View(*g, g->GetGroup(*id)));
  } catch (const std::exception& e) {
    Fail(w, e);
  }
}

void GroupRoutes::HandleGroupUpdate(ResponseWriter& w, Request& r) {
  GroupBody body;
  if (!httpserver::Decode(w, r, [&](const json::Json& v) { body = ReadGroupBody(v, false); })) return;
  auto id = GroupID(w, r);
  if (!id) return;
  if (body.name && !base::ValidUserName(*body.name)) return WriteError(w, 422, "invalid_request", kNameMessage);
  std::shared_ptr<gallery::Store> g;
  gallery::Group group;
  try {
    g = Gallery();
    group = g->GetGroup(*id);
  } catch (const std::exception& e) {
    return Fail(w, e);
  }
  if (!body.extra.Validate(w, group.kind)) return;
  try {
    SaveGroupExtra(*o_.store, group.id, body.extra);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "groups", e);
  }
  try {
    if (body.name) group = g->RenameGroup(group.id, *body.name);
    if (body.alerts_as_known) group = g->SetGroupAlertsAsKnown(group.id, *body.alerts_as_known);
    httpserver::WriteJson(w, 200, View(*g, group));
  } catch (const std::exception& e) {
    // The only invalid argument these steps meet: false on the family group.
    if (IsSentinel(e, gallery::kErrInvalid)) {
      return WriteError(w, 422, "invalid_request", "the family group always counts as known");
    }
    Fail(w, e);
  }
}

void GroupRoutes::HandleGroupDelete(ResponseWriter& w, Request& r) {
  auto id = GroupID(w, r);
  if (!id) return;
  std::shared_ptr<gallery::Store> g;
  try {
    g = Gallery();
    g->DeleteGroup(*id);
  } catch (const std::exception& e) {
    return Fail(w, e);
  }
  try {
    const int64_t moved = AdoptOrphans(*g);
    if (moved > 0) log::Info("members of a deleted group moved to the family group", {{"count", moved}});
  } catch (const std::exception& e) {
    log::Warn("members of a deleted group not moved to the family group", {{"kind", KindOf(e)}});
  }
  try {
    store::DeleteMemberInfo(*o_.store, *id, "");
    SaveGroupExtra(*o_.store, *id, {.expected_start = "", .color = "", .icon = ""});
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "groups", e);
  }
  log::Info("group deleted", {{"group_id", *id}});
  w.WriteHeader(204);
}

}  // namespace tavrel::worker
