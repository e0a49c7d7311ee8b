#include "locks/view.h"

#include "rules/rule_json.h"
#include "zones/zone_shapes.h"

namespace tavrel::locks {
namespace {

using json::OrderedJson;

// Stored before these defaults were applied on every write.
OrderedJson TriggersView(Triggers t) {
  if (t.occluded.seconds == 0) t.occluded.seconds = kDefaultOccludedSeconds;
  if (!t.distance_m) t.distance_m = kDefaultDistanceM;
  return TriggersJson(t);
}

}  // namespace

ShownState StateShown(const store::StoredLock& row, bool armed_now, const std::optional<lock::Status>& live) {
  ShownState out;
  int64_t since_ms = live ? live->since_ms : row.state_since;
  out.since_s = since_ms / 1000;
  if (!armed_now) {
    out.state = "disarmed";
  } else if (live) {
    out.state = std::string(lock::StateName(live->state));
  } else {
    out.state = row.state;
  }
  return out;
}

OrderedJson LockView(const store::StoredLock& row, const LockDef& def, const ViewParts& parts) {
  ShownState shown = StateShown(row, parts.armed_now, parts.live);
  OrderedJson out = OrderedJson::object();
  out["id"] = row.id;
  out["did"] = row.did;
  out["name"] = def.name;
  out["kind"] = def.kind;
  out["sensitivity"] = def.sensitivity;
  out["include_family"] = def.include_family;
  out["cooldown_seconds"] = def.cooldown_seconds;
  out["created_from"] = def.created_from;
  out["shape"] = OrderedJson(zones::LockShapeView(def.shape));
  out["class"] = def.cls ? OrderedJson(*def.cls) : OrderedJson(nullptr);
  out["triggers"] = TriggersView(def.triggers);
  out["exclude_group_ids"] = OrderedJson(parts.exclude_group_ids);
  out["armed"] = row.armed;
  out["schedule"] = OrderedJson(def.schedule);
  out["actions"] = rules::ActionsToJson(MaskedActions(def.actions));
  out["state"] = shown.state;
  out["state_since"] = shown.since_s;
  out["auto_tuned"] = OrderedJson(parts.auto_tuned);
  out["open_incident"] = OrderedJson(parts.open_incident);
  out["reference"] = OrderedJson(parts.reference);
  return out;
}

}  // namespace tavrel::locks
