#include "worker/shares/grantview.h"

#include <algorithm>
#include <unordered_set>

#include "base/json.h"
#include "rules/schedule.h"
#include "sharing/schedule.h"
#include "store/cameras.h"
#include "store/sharing.h"
#include "worker/hub/routes.h"

namespace tavrel::worker {
namespace {

using Keys = std::vector<std::string_view>;
using KeySet = std::unordered_set<std::string>;

KeySet SetOf(const Keys& keys) {
  KeySet set;
  for (auto key : keys) set.emplace(key);
  return set;
}

bool InWindow(const ViewerContext& ctx, std::string_view schedule, int64_t now_ms) {
  if (schedule.empty()) return true;
  sharing::ScheduleWindow window = sharing::ScheduleParts(schedule);
  rules::Schedule rule;
  rule.from = window.start;
  rule.to = window.end;
  rule.days.assign(window.days.begin(), window.days.end());
  // A schedule that does not read contains no moment.
  return rules::Contains(rule, now_ms, ctx.zone);
}

}  // namespace

bool GrantUsable(const ViewerContext& ctx, const sharing::Grant& grant, int64_t now_ms) {
  if (grant.not_after > 0 && now_ms / 1000 >= grant.not_after) return false;
  if (!InWindow(ctx, grant.schedule, now_ms)) return false;
  try {
    store::StoredGrant row = store::GetGrant(*ctx.store, grant.id);
    if (row.state != "active" || row.version != grant.version) return false;
    return !store::GrantBlocked(*ctx.store, grant.id);
  } catch (const std::exception&) {
    return false;
  }
}

GrantView::GrantView(const ViewerContext& ctx, sharing::Grant grant, std::string session, int64_t since_ms)
    : ctx_(ctx), grant_(std::move(grant)), session_(std::move(session)), since_ms_(since_ms) {}

bool GrantView::Has(std::string_view perm) const {
  return std::find(grant_.perms.begin(), grant_.perms.end(), perm) != grant_.perms.end();
}

std::vector<std::string> GrantView::Cameras() const {
  std::vector<std::string> wanted = grant_.cameras;
  try {
    auto members = store::GroupCameras(*ctx_.store, grant_.groups);
    wanted.insert(wanted.end(), members.begin(), members.end());
  } catch (const std::exception&) {
    // The direct cameras still count.
  }
  std::vector<store::Camera> rows;
  try {
    rows = store::Cameras(*ctx_.store);
  } catch (const std::exception&) {
    return {};
  }
  std::unordered_set<std::string> enabled;
  for (const auto& c : rows) {
    if (c.enabled) enabled.insert(c.did);
  }
  std::vector<std::string> out;
  for (auto& did : wanted) {
    if (enabled.count(did) != 0) out.push_back(std::move(did));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The same answer as a search of Cameras(), with one row read instead of
// every row: the state hub asks for every shared viewer's channel while it
// holds its lock.
bool GrantView::Allows(std::string_view did) const {
  bool named = std::find(grant_.cameras.begin(), grant_.cameras.end(), did) != grant_.cameras.end();
  if (!named && !grant_.groups.empty()) {
    try {
      auto members = store::GroupCameras(*ctx_.store, grant_.groups);
      named = std::find(members.begin(), members.end(), did) != members.end();
    } catch (const std::exception&) {
      // The direct cameras still count.
    }
  }
  if (!named) return false;
  try {
    return store::GetCamera(*ctx_.store, did).enabled;
  } catch (const std::exception&) {
    return false;
  }
}

namespace {

// The item's "type" when it is a string, else empty.
std::string TypeOf(const json::Json& item) {
  auto it = item.find("type");
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool AnyShared(const json::Json& cameras, const std::vector<std::string>& shared) {
  if (!cameras.is_array()) return false;
  return std::any_of(cameras.begin(), cameras.end(), [&](const json::Json& did) {
    return did.is_string() && std::binary_search(shared.begin(), shared.end(), did.get<std::string>());
  });
}

// Runs edit on every object of the list member key.
template <typename Edit>
void EachObjectOf(json::Json& item, const char* key, Edit edit) {
  auto list = item.find(key);
  if (list == item.end() || !list->is_array()) return;
  for (auto& entry : *list) {
    if (entry.is_object()) edit(entry);
  }
}

}  // namespace

std::optional<std::string> GrantView::Event(std::string_view event) const {
  try {
    json::Json item = json::Parse(event);
    if (!item.is_object()) return std::nullopt;
    const std::string type = TypeOf(item);
    // Check-ins name who came home: never a shared viewer's business.
    if (type == "checkin") return std::nullopt;
    if (type == "incident" || type == "restricted_zone") {
      if (!Has("alerts") || !AnyShared(item.value("cameras", json::Json()), Cameras())) return std::nullopt;
      EachObjectOf(item, "alerts", [](json::Json& alert) { alert.erase("accounts"); });
      // The owner's acknowledgement names no device of the owner.
      if (auto ack = item.find("ack"); ack != item.end() && ack->is_object()) {
        auto by = ack->find("by");
        if (by != ack->end() && by->is_object() && by->value("role", json::Json()) == "owner") {
          *by = json::Json{{"role", "owner"}};
        }
      }
      if (!Has("names")) EachObjectOf(item, "tracks", [](json::Json& track) { track["person_id"] = nullptr; });
      return json::Dump(item);
    }
    if (!Has("playback")) return std::nullopt;
    auto did = item.find("did");
    if (did == item.end() || !did->is_string() || !Allows(did->get<std::string>())) return std::nullopt;
    item.erase("alert");
    Redact(item);
    return json::Dump(item);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void GrantView::Redact(json::Json& event) const {
  event.erase("actions");
  // The owner's feedback on recognition is the owner's alone.
  if (auto feedback = event.find("feedback"); feedback != event.end()) *feedback = nullptr;
  if (Has("names")) return;
  const json::Json known = {{"known", true}};
  if (auto person = event.find("person"); person != event.end() && !person->is_null()) *person = known;
  if (auto people = event.find("people"); people != event.end()) {
    const size_t n = people->is_array() ? people->size() : 0;
    *people = json::Json::array();
    for (size_t i = 0; i < n; ++i) people->push_back(known);
  }
  event["groups"] = json::Json::array();
  event["identity"] = nullptr;
}

bool GrantView::GrantedRoute(const std::string& key) const {
  static const KeySet rules = SetOf(RulesRouteKeys()), people = SetOf(PeopleRouteKeys()),
                      alerts = SetOf(ZoneAlertRouteKeys()), settings = SetOf(SettingsRouteKeys()),
                      notify = SetOf(NotifyRouteKeys());
  if (rules.count(key) != 0) return Has("rules");
  if (people.count(key) != 0) return Has("people");
  if (alerts.count(key) != 0) return Has("alerts");
  if (settings.count(key) != 0) return Has("settings");
  if (notify.count(key) != 0) return Has("notify") || Has("alerts");
  if (TalkRoutes().count(key) != 0) return Has("live") && Has("alerts");
  if (PtzRoutes().count(key) != 0) return Has("live") && Has("settings");
  return false;
}

const Keys& RulesRouteKeys() {
  static const Keys keys = {"GET /v1/rules",         "POST /v1/rules",      "GET /v1/rules/{id}",
                            "PUT /v1/rules/{id}",    "DELETE /v1/rules/{id}", "POST /v1/rules/{id}/test",
                            "GET /v1/rules/{id}/runs"};
  return keys;
}

const Keys& PeopleRouteKeys() {
  static const Keys keys = {
      "GET /v1/people",
      "POST /v1/people",
      "GET /v1/people/{pid}",
      "PATCH /v1/people/{pid}",
      "GET /v1/people/{pid}/samples",
      "GET /v1/samples/{sid}/thumb",
      "GET /v1/samples/{sid}/skeleton",
      "POST /v1/people/{pid}/samples/capture",
      "POST /v1/people/{pid}/guided",
      "GET /v1/guided/{gsid}/events",
      "POST /v1/guided/{gsid}/trust",
      "POST /v1/guided/{gsid}/finish",
      "DELETE /v1/guided/{gsid}",
      "GET /v1/people/{pid}/selftest",
      "POST /v1/events/{id}/feedback",
      "GET /v1/events/{id}/faces",
      "GET /v1/events/{id}/faces/{fid}/thumb",
      "GET /v1/events/{id}/people",
      "GET /v1/events/{id}/people/{tid}/body",
      "POST /v1/events/{id}/people/tags",
      "GET /v1/events/{id}/people/frames",
      "GET /v1/events/{id}/people/frames/{fid}/thumb",
      "POST /v1/events/tags",
  };
  return keys;
}

const Keys& ZoneAlertRouteKeys() {
  static const Keys keys = {"GET /v1/restricted-zones",
                            "GET /v1/restricted-zones/presets",
                            "GET /v1/restricted-zones/{rzid}",
                            "PUT /v1/restricted-zones/{rzid}/state",
                            "GET /v1/restricted-zones/{rzid}/incidents",
                            "GET /v1/incidents",
                            "GET /v1/incidents/{iid}",
                            "POST /v1/incidents/{iid}/ack"};
  return keys;
}

const Keys& SettingsRouteKeys() {
  static const Keys keys = {"PUT /v1/cameras/{did}",
                            "GET /v1/cameras/{did}/tracking",
                            "PUT /v1/cameras/{did}/tracking",
                            "GET /v1/cameras/{did}/alarm-listening",
                            "PUT /v1/cameras/{did}/alarm-listening",
                            "POST /v1/restricted-zones",
                            "PUT /v1/restricted-zones/{rzid}",
                            "DELETE /v1/restricted-zones/{rzid}"};
  return keys;
}

const Keys& NotifyRouteKeys() {
  static const Keys keys = {"GET /v1/devices/{device_id}/notify-key",
                            "PUT /v1/devices/{device_id}/notify-key",
                            "DELETE /v1/devices/{device_id}/notify-key",
                            "POST /v1/devices/{device_id}/seen",
                            "PUT /v1/cameras/{did}/mute",
                            "DELETE /v1/cameras/{did}/mute",
                            "POST /v1/alerts/{id}/ack"};
  return keys;
}

}  // namespace tavrel::worker
