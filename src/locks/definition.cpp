#include "locks/definition.h"

#include <utility>

#include "rules/rule_json.h"

namespace tavrel::locks {
namespace {

using json::Json;
using json::OrderedJson;

// The rules' helpers work on whole rules: a lock's actions ride in one.
rules::Rule CarrierOf(std::vector<rules::Action> actions) {
  rules::Rule r;
  r.actions = std::move(actions);
  return r;
}

OrderedJson Ordered(const Json& value) { return OrderedJson(value); }

OrderedJson ToJson(const LockDef& def, const std::vector<rules::Action>& actions) {
  OrderedJson out = OrderedJson::object();
  out["name"] = def.name;
  out["kind"] = def.kind;
  out["shape"] = Ordered(def.shape);
  out["class"] = def.cls ? OrderedJson(*def.cls) : OrderedJson(nullptr);
  out["triggers"] = TriggersJson(def.triggers);
  out["sensitivity"] = def.sensitivity;
  out["include_family"] = def.include_family;
  if (def.exclude_group_ids) out["exclude_group_ids"] = *def.exclude_group_ids;
  out["schedule"] = Ordered(def.schedule);
  out["cooldown_seconds"] = def.cooldown_seconds;
  out["actions"] = rules::ActionsToJson(actions);
  out["created_from"] = def.created_from;
  if (def.own_reference) out["own_reference"] = true;
  return out;
}

// A stored switch object ({enabled, seconds}); unknown members ignored.
template <class T>
void ReadSwitch(json::ObjectReader& r, std::string_view key, T& out) {
  auto value = r.Raw(key);
  if (!value) return;
  json::ObjectReader s(std::move(*value));
  if (auto v = s.Optional<bool>("enabled")) out.enabled = *v;
  if (auto v = s.Optional<int64_t>("seconds")) out.seconds = *v;
}

Triggers ReadStoredTriggers(Json value) {
  Triggers t;
  json::ObjectReader r(std::move(value));
  t.moved = r.Optional<bool>("moved").value_or(false);
  t.removed = r.Optional<bool>("removed").value_or(false);
  t.entered = r.Optional<bool>("entered").value_or(false);
  t.touched = r.Optional<bool>("touched").value_or(false);
  ReadSwitch(r, "loitering", t.loitering);
  ReadSwitch(r, "occluded", t.occluded);
  t.distance_m = r.Optional<double>("distance_m");
  return t;
}

}  // namespace

OrderedJson TriggersJson(const Triggers& t) {
  OrderedJson out = OrderedJson::object();
  out["moved"] = t.moved;
  out["removed"] = t.removed;
  out["entered"] = t.entered;
  out["touched"] = t.touched;
  out["loitering"] = {{"enabled", t.loitering.enabled}, {"seconds", t.loitering.seconds}};
  out["occluded"] = {{"enabled", t.occluded.enabled}, {"seconds", t.occluded.seconds}};
  out["distance_m"] = t.distance_m ? OrderedJson(*t.distance_m) : OrderedJson(nullptr);
  return out;
}

Triggers DefaultTriggers() {
  Triggers t;
  t.moved = true;
  t.removed = true;
  t.touched = true;
  t.loitering = {false, 5};
  t.occluded = {false, kDefaultOccludedSeconds};
  t.distance_m = kDefaultDistanceM;
  return t;
}

LockDef Defaults() {
  LockDef d;
  d.triggers = DefaultTriggers();
  d.sensitivity = "medium";
  d.schedule = {{"mode", "always"}};
  d.cooldown_seconds = 120;
  d.created_from = "drawn";
  return d;
}

LockInput ParseInput(const Json& body) {
  json::ObjectReader r(body);
  LockInput in;
  in.from_detection = r.Optional<std::string>("from_detection");
  in.capture_id = r.Optional<std::string>("capture_id");
  in.name = r.Optional<std::string>("name");
  in.kind = r.Optional<std::string>("kind");
  in.shape = r.Raw("shape");
  in.cls = r.Optional<std::string>("class");
  in.triggers = r.Raw("triggers");
  in.sensitivity = r.Optional<std::string>("sensitivity");
  in.include_family = r.Optional<bool>("include_family");
  in.exclude_group_ids = r.Optional<std::vector<std::string>>("exclude_group_ids");
  in.schedule = r.Raw("schedule");
  in.armed = r.Optional<bool>("armed");
  in.cooldown_seconds = r.Optional<int64_t>("cooldown_seconds");
  if (auto actions = r.Raw("actions")) in.actions = rules::ActionsFromJson(*actions, true);
  r.Finish();
  return in;
}

std::string MarshalPlain(const LockDef& def) { return json::Dump(ToJson(def, def.actions)); }

std::string Marshal(const LockDef& def, std::string_view lock_id, const rules::Secrets& secrets) {
  std::vector<rules::Action> sealed = def.actions;
  secrets.SealActions(sealed, lock_id);
  return json::Dump(ToJson(def, sealed));
}

namespace {

LockDef Read(std::string_view stored, bool with_actions) {
  json::ObjectReader r(json::Parse(stored));
  LockDef d;
  d.name = r.Optional<std::string>("name").value_or("");
  d.kind = r.Optional<std::string>("kind").value_or("");
  d.shape = r.Raw("shape").value_or(Json());
  d.cls = r.Optional<std::string>("class");
  if (auto t = r.Raw("triggers")) d.triggers = ReadStoredTriggers(std::move(*t));
  d.sensitivity = r.Optional<std::string>("sensitivity").value_or("");
  d.include_family = r.Optional<bool>("include_family").value_or(false);
  d.exclude_group_ids = r.Optional<std::vector<std::string>>("exclude_group_ids");
  d.schedule = r.Raw("schedule").value_or(Json());
  d.cooldown_seconds = r.Optional<int64_t>("cooldown_seconds").value_or(0);
  if (auto actions = r.Raw("actions"); actions && with_actions) d.actions = rules::ActionsFromJson(*actions, false);
  d.created_from = r.Optional<std::string>("created_from").value_or("");
  d.own_reference = r.Optional<bool>("own_reference").value_or(false);
  return d;
}

}  // namespace

LockDef Decode(std::string_view stored, std::string_view lock_id, const rules::Secrets* secrets) {
  LockDef d = Read(stored, true);
  rules::OpenActions(d.actions, lock_id, secrets);
  return d;
}

LockDef DecodeWithoutActions(std::string_view stored) { return Read(stored, false); }

bool HasPlainSecret(std::string_view stored) {
  try {
    json::ObjectReader r(json::Parse(stored));
    auto actions = r.Raw("actions");
    return actions && rules::HasPlainSecret(rules::ActionsFromJson(*actions, false));
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<rules::Action> MaskedActions(const std::vector<rules::Action>& actions) {
  return rules::Masked(CarrierOf(actions)).actions;
}

void KeepSecrets(std::vector<rules::Action>& next, const std::vector<rules::Action>& stored) {
  rules::Rule n = CarrierOf(std::move(next));
  rules::KeepSecrets(n, CarrierOf(stored));
  next = std::move(n.actions);
}

}  // namespace tavrel::locks
