#include "worker/zones/zone_service.h"

#include <set>

#include "base/error.h"
#include "base/log.h"
#include "httpserver/reply.h"
#include "store/cameras.h"
#include "store/checkins.h"
#include "store/locks.h"
#include "worker/hub/principal.h"
#include "worker/hub/routes.h"
#include "worker/shares/grantview.h"
#include "worker/zones/zone_access.h"
#include "zones/incident.h"
#include "zones/track_zones.h"
#include "zones/zone_def_error.h"
#include "zones/zone_presets.h"
#include "zones/zone_secrets.h"
#include "zones/zone_validate.h"

namespace tavrel::worker {
namespace {

constexpr char kWhere[] = "zones";
constexpr char kNoSuchZone[] = "no such zone";
constexpr char kMaskSent[] = "a header value is a mask; send the secret itself";

const GrantView* ZoneViewer(const httpserver::Request& r) {
  const Caller* c = ViewerOf(r);
  return c != nullptr ? c->view.get() : nullptr;
}

// What the definition checks ask of the hub; a failure reads as absent.
class Lookups final : public zones::ZoneLookups {
 public:
  Lookups(store::Store& s, const std::function<bool(std::string_view)>& has_group) : s_(s), has_group_(has_group) {}
  bool HasCamera(std::string_view did) override {
    try {
      store::GetCamera(s_, did);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  zones::Regions TrackingZones(std::string_view did) override {
    try {
      return zones::ZoneRegions(store::GetTracking(s_, did));
    } catch (const std::exception&) {
      return {};
    }
  }
  bool HasGroup(std::string_view id) override { return has_group_ && has_group_(id); }
  bool HasPoint(std::string_view id) override {
    try {
      store::GetCheckinPoint(s_, id);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  store::Store& s_;
  const std::function<bool(std::string_view)>& has_group_;
};

// A member-by-member copy: the reply's key order carries no meaning, and
// copying is cheaper than writing the text and reading it again.
json::Json Plain(const json::OrderedJson& j) {
  if (j.is_object()) {
    json::Json out = json::Json::object();
    for (const auto& [k, v] : j.items()) out.emplace(k, Plain(v));
    return out;
  }
  if (j.is_array()) {
    json::Json out = json::Json::array();
    out.get_ref<json::Json::array_t&>().reserve(j.size());
    for (const auto& v : j) out.push_back(Plain(v));
    return out;
  }
  switch (j.type()) {
    case json::OrderedJson::value_t::string: return j.get_ref<const std::string&>();
    case json::OrderedJson::value_t::boolean: return j.get<bool>();
    case json::OrderedJson::value_t::number_integer: return j.get<int64_t>();
    case json::OrderedJson::value_t::number_unsigned: return j.get<uint64_t>();
    case json::OrderedJson::value_t::number_float: return j.get<double>();
    default: return nullptr;
  }
}

zones::Actor ActorFromJson(const json::Json& by) {
  zones::Actor out;
  if (!by.is_object()) return out;
  for (const auto& [k, v] : by.items()) {
    if (v.is_string()) out[k] = v.get<std::string>();
  }
  return out;
}

// The zone's bindings the requester may see (view null: the owner, all).
std::vector<zones::Binding> ShownBindings(const zones::ZoneDef& def, const GrantView* view) {
  if (view == nullptr) return def.did_zones;
  const std::vector<std::string> granted = view->Cameras();
  std::vector<zones::Binding> shown;
  for (const auto& b : def.did_zones) {
    if (std::binary_search(granted.begin(), granted.end(), b.did)) shown.push_back(b);
  }
  return shown;
}

// The members of the zone's reply that its definition and the requester
// alone decide: all but id, created_at and status.
// Kept in the definition's own order: the owner's list writes its members
// from it sorted, with no second tree.
json::OrderedJson ZoneDefinitionJSON(const zones::ZoneDef& def, const GrantView* view) {
  const bool owner = view == nullptr;
  zones::ZoneDef shown_def = zones::Masked(def);
  shown_def.did_zones = ShownBindings(def, view);
  json::OrderedJson out = zones::ZoneDefJson(shown_def);
  out["recognition_grace_seconds"] = def.Grace();
  if (def.rules.empty()) {
    out["rules"] = nullptr;
  } else if (!owner) {
    for (auto& rule : out["rules"]) {
      for (const char* key : {"actions", "repeat_seconds", "escalate", "recipients"}) rule.erase(key);
    }
  }
  if (!owner) {
    for (const char* key : {"exempt_groups", "duty_point_ids", "duty_methods", "duty_max_minutes",
                            "recognition_grace_seconds", "actions"}) {
      out.erase(key);
    }
  }
  return out;
}

struct StateBody {
  std::string state;
  std::optional<int64_t> until_ms;
};

}  // namespace

ZoneService::ZoneService(ZoneServiceOptions options)
    : opts_(std::move(options)),
      store_(*opts_.store),
      clock_(*opts_.clock),
      watcher_(ZoneWatcherOptions{.store = opts_.store,
                                  .clock = opts_.clock,
                                  .zone = opts_.zone,
                                  .secrets = opts_.secrets,
                                  .hub = opts_.hub,
                                  .watch = [this](const zones::Binding& b) { return ZoneWatch(b); },
                                  .offline = opts_.offline,
                                  .groups_of = opts_.groups_of,
                                  .alerts = opts_.alerts}),
      incidents_(IncidentRoutesOptions{
          .store = opts_.store,
          .clock = opts_.clock,
          .zone = opts_.zone,
          .watcher = &watcher_,
          .load_zone = [this](httpserver::ResponseWriter& w, const httpserver::Request& r) -> std::optional<std::string> {
            auto z = LoadZone(w, r, false);
            return z ? std::optional(z->row.id) : std::nullopt;
          }}),
      opened_([](const zones::ZoneDef& def) { return MemberTextsOf(ZoneDefinitionJSON(def, nullptr)); }) {}

void ZoneService::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/restricted-zones", this, &ZoneService::HandleZones);
  b.Bind("POST", "/v1/restricted-zones", this, &ZoneService::HandleZoneCreate);
  b.Bind("GET", "/v1/restricted-zones/presets", this, &ZoneService::HandleZonePresets);
  b.Bind("GET", "/v1/restricted-zones/{rzid}", this, &ZoneService::HandleZone);
  b.Bind("PUT", "/v1/restricted-zones/{rzid}", this, &ZoneService::HandleZoneReplace);
  b.Bind("DELETE", "/v1/restricted-zones/{rzid}", this, &ZoneService::HandleZoneDelete);
  b.Bind("PUT", "/v1/restricted-zones/{rzid}/state", this, &ZoneService::HandleZoneState);
  incidents_.BindRoutes(b);
}

const rules::Secrets* ZoneService::Secrets() const { return opts_.secrets ? &opts_.secrets() : nullptr; }

const rules::Secrets& ZoneService::Sealer() const {
  const rules::Secrets* secrets = Secrets();
  if (secrets == nullptr) throw Error("zones: no secrets key to seal with");
  return *secrets;
}

void ZoneService::ZoneFail(httpserver::ResponseWriter& w, const std::exception& e) {
  if (const auto* def = dynamic_cast<const zones::ZoneDefError*>(&e)) {
    return httpserver::WriteError(w, 422, "invalid_request", def->Msg());
  }
  httpserver::InternalError(w, kWhere, e);
}

void ZoneService::Changed(const std::string& zone_id) {
  watcher_.ZoneChanged(zone_id);
  if (opts_.apply_animals) opts_.apply_animals();
}

std::optional<ZoneService::Loaded> ZoneService::LoadZone(httpserver::ResponseWriter& w, const httpserver::Request& r,
                                                         bool all_cameras) {
  const std::string id(r.PathValue("rzid"));
  if (!zones::ValidZoneID(id)) {
    httpserver::WriteError(w, 404, "not_found", kNoSuchZone);
    return std::nullopt;
  }
  Loaded out;
  try {
    out.row = store::GetZone(store_, id);
  } catch (const Error& e) {
    if (e.Is(store::kErrNotFound)) {
      httpserver::WriteError(w, 404, "not_found", kNoSuchZone);
    } else {
      httpserver::InternalError(w, kWhere, e);
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    httpserver::InternalError(w, kWhere, e);
    return std::nullopt;
  }
  try {
    out.def = zones::OpenZone(id, out.row.definition, Secrets());
  } catch (const std::exception& e) {
    httpserver::InternalError(w, kWhere, e);
    return std::nullopt;
  }
  if (!ZoneVisible(ZoneViewer(r), all_cameras, out.def)) {
    httpserver::WriteError(w, 404, "not_found", kNoSuchZone);
    return std::nullopt;
  }
  return out;
}

std::string ZoneService::ZoneWatch(const zones::Binding& binding) {
  if (opts_.offline && !opts_.offline(binding.did).empty()) return "offline";
  try {
    if (!store::GetCamera(store_, binding.did).enabled) return "disabled";
  } catch (const std::exception&) {
    return "disabled";  // unknown, or the camera rows cannot be read
  }
  Lookups lookups(store_, opts_.has_group);
  if (!lookups.TrackingZones(binding.did).contains(binding.zone_id)) return "zone_missing";
  return opts_.analysis_runs && opts_.analysis_runs() ? "watched" : "no_analysis";
}

json::Json ZoneService::ZoneJSON(const store::StoredZone& row, const GrantView* view, const zones::ZoneDef& def,
                                 WatchMemo* memo) {
  json::Json out = Plain(ZoneDefinitionJSON(def, view));
  json::Json live = ZoneLiveJSON(row, view, def, memo);
  for (auto& [k, v] : live.items()) out[k] = std::move(v);
  return out;
}

json::Json ZoneService::ZoneLiveJSON(const store::StoredZone& row, const GrantView* view, const zones::ZoneDef& def,
                                     WatchMemo* memo) {
  const zones::Runtime rt = zones::DecodeRuntime(row.runtime);
  const int64_t now = clock_.NowMs();
  const zones::ZoneState st = zones::ZoneStateAt(rt.override, rt.duty, now, opts_.zone, def);
  const bool owner = view == nullptr;

  json::Json cameras = json::Json::array();
  std::set<std::string> seen;
  for (const auto& b : ShownBindings(def, view)) {
    if (!seen.insert(b.did).second) continue;
    std::string watch;
    if (memo != nullptr) {
      auto [it, added] = memo->try_emplace(b.did + "|" + b.zone_id);
      if (added) it->second = ZoneWatch(b);
      watch = it->second;
    } else {
      watch = ZoneWatch(b);
    }
    cameras.push_back({{"did", b.did}, {"watch", std::move(watch)}});
  }
  const bool names = owner || view->Has("names");
  json::Json duty = json::Json::array();
  for (const auto& d : rt.duty) {
    if (d.until_ms <= now) continue;
    json::Json spell = {{"since_ms", d.since_ms}, {"until_ms", d.until_ms}, {"point_id", d.point_id}};
    if (names) spell["person_id"] = d.person_id;
    duty.push_back(std::move(spell));
  }
  const ZoneLiveStatus live = watcher_.ZoneLive(row.id);
  json::Json incidents = json::Json::array();
  for (const auto& i : live.incidents) {
    incidents.push_back({{"id", i.id},
                         {"rule_id", i.rule_id.empty() ? json::Json() : json::Json(i.rule_id)},
                         {"state", i.state},
                         {"object", i.object},
                         {"people", i.people}});
  }
  json::Json status = {{"state", st.state},
                       {"source", st.source},
                       {"until_ms", st.until_ms == 0 ? json::Json() : json::Json(st.until_ms)},
                       {"duty", std::move(duty)},
                       {"cameras", std::move(cameras)},
                       {"incident_id", live.incident_id.empty() ? json::Json() : json::Json(live.incident_id)},
                       {"people", live.people},
                       {"incidents", std::move(incidents)}};
  if (rt.override && st.source == zones::kSourceManual) {
    json::Json by = json::Json::object();
    for (const auto& [k, v] : rt.override->by) {
      if (owner || k == "role") by[k] = v;
    }
    status["by"] = std::move(by);
  }
  return {{"id", row.id}, {"created_at", row.created_ms / 1000}, {"status", std::move(status)}};
}

void ZoneService::HandleZones(httpserver::ResponseWriter& w, httpserver::Request& r) {
  std::vector<store::StoredZone> rows;
  try {
    rows = store::Zones(store_);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, kWhere, e);
  }
  const GrantView* view = ZoneViewer(r);
  // {"items":[…],"next":null} written a zone at a time, the text the whole
  // value would dump to: one zone's values live at a time, not all 32.
  std::string body = "{\"items\":[";
  const size_t empty = body.size();
  // The zones of one camera share its store reads.
  WatchMemo memo;
  opened_.KeepOnly(rows);
  const auto opened = opened_.OpenAll(rows, Secrets());
  for (size_t i = 0; i < rows.size(); ++i) {
    const store::StoredZone& row = rows[i];
    const std::shared_ptr<const OpenedZone>& zone = opened[i];
    if (!zone) continue;  // answers 500 when read alone
    if (!ZoneVisible(view, false, zone->def)) continue;
    if (body.size() > empty) body.push_back(',');
    // The owner's members of the definition were written when it was opened.
    const json::Json live = ZoneLiveJSON(row, view, zone->def, &memo);
    if (view == nullptr) {
      AppendObjectText(body, zone->owner_members, live);
    } else {
      AppendObjectText(body, MemberTextsOf(ZoneDefinitionJSON(zone->def, view)), live);
    }
  }
  body += "],\"next\":null}";
  httpserver::WriteJsonText(w, 200, std::move(body));
}

void ZoneService::HandleZone(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto z = LoadZone(w, r, false);
  if (z) httpserver::WriteJson(w, 200, ZoneJSON(z->row, ZoneViewer(r), z->def));
}

void ZoneService::HandleZonePresets(httpserver::ResponseWriter& w, httpserver::Request&) {
  httpserver::WriteOrderedJson(w, 200, zones::ZonePresetsReply());
}

void ZoneService::HandleZoneCreate(httpserver::ResponseWriter& w, httpserver::Request& r) {
  zones::ZoneInput in;
  if (!httpserver::Decode(w, r, [&](const json::Json& v) { in = zones::ParseZoneInput(v); })) return;
  zones::ZoneDef def;
  try {
    Lookups lookups(store_, opts_.has_group);
    def = zones::ZoneDefFrom(nullptr, in, lookups);
  } catch (const std::exception& e) {
    return ZoneFail(w, e);
  }
  if (SharedZoneRefused(w, ZoneViewer(r), &def, nullptr)) return;
  if (zones::HasMaskedSecret(def)) return httpserver::WriteError(w, 422, "invalid_request", kMaskSent);
  store::StoredZone row{.id = zones::NewZoneID(zones::kZonePrefix), .runtime = "{}", .created_ms = clock_.NowMs()};
  try {
    row.definition = zones::SealZone(row.id, def, Sealer());
    if (!store::AddZoneCapped(store_, row, zones::kMaxRestrictedZones)) {
      return httpserver::WriteError(w, 409, "too_many_zones", "at most 32 restricted zones");
    }
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, kWhere, e);
  }
  Changed(row.id);
  log::Info("restricted zone created", {{"zone_id", row.id}, {"cameras", static_cast<int64_t>(def.did_zones.size())}});
  // In the requester's form: a shared viewer never reads owner-only keys.
  httpserver::WriteJson(w, 201, ZoneJSON(row, ZoneViewer(r), def));
}

void ZoneService::HandleZoneReplace(httpserver::ResponseWriter& w, httpserver::Request& r) {
  zones::ZoneInput in;
  if (!httpserver::Decode(w, r, [&](const json::Json& v) { in = zones::ParseZoneInput(v); })) return;
  auto old = LoadZone(w, r, true);
  if (!old) return;
  zones::ZoneDef def;
  try {
    Lookups lookups(store_, opts_.has_group);
    def = zones::ZoneDefFrom(&old->def, in, lookups);
  } catch (const std::exception& e) {
    return ZoneFail(w, e);
  }
  if (SharedZoneRefused(w, ZoneViewer(r), &def, &old->def)) return;
  zones::KeepSecrets(def, old->def);
  if (zones::HasMaskedSecret(def)) return httpserver::WriteError(w, 422, "invalid_request", kMaskSent);
  store::StoredZone row = old->row;
  try {
    row.definition = zones::SealZone(row.id, def, Sealer());
    store::PutZone(store_, row);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, kWhere, e);
  }
  Changed(row.id);
  httpserver::WriteJson(w, 200, ZoneJSON(row, ZoneViewer(r), def));
}

void ZoneService::HandleZoneDelete(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto old = LoadZone(w, r, true);
  if (!old) return;
  if (SharedZoneRefused(w, ZoneViewer(r), nullptr, &old->def)) return;
  try {
    store::DeleteZone(store_, old->row.id);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, kWhere, e);
  }
  Changed(old->row.id);
  log::Info("restricted zone deleted", {{"zone_id", old->row.id}});
  w.WriteHeader(204);
}

void ZoneService::HandleZoneState(httpserver::ResponseWriter& w, httpserver::Request& r) {
  StateBody body;
  if (!httpserver::Decode(w, r, [&](const json::Json& v) {
        json::ObjectReader o(v);
        body.state = o.Optional<std::string>("state").value_or("");
        body.until_ms = o.Optional<int64_t>("until_ms");
        o.Finish();
      })) {
    return;
  }
  auto z = LoadZone(w, r, true);
  if (!z) return;
  const int64_t now = clock_.NowMs();
  std::optional<zones::Override> next;
  if (body.state == "auto") {
    if (body.until_ms) return httpserver::WriteError(w, 422, "invalid_request", "auto takes no until_ms");
  } else if (body.state == zones::kStateOpen || body.state == zones::kStateClosed ||
             body.state == zones::kStateSupervised) {
    // The limit is checked as a difference so that a far-off until_ms
    // cannot overflow the sum.
    if (body.until_ms && (*body.until_ms <= now || *body.until_ms - now > kMaxSwitchMs)) {
      return httpserver::WriteError(w, 422, "invalid_request", "until_ms must be in the next 7 days");
    }
    const Caller* caller = r.Value<Caller>();
    next = zones::Override{.state = body.state,
                           .until_ms = body.until_ms.value_or(0),
                           .at_ms = now,
                           .by = caller != nullptr ? ActorOf(store_, *caller) : zones::Actor{{"role", "owner"}}};
  } else {
    return httpserver::WriteError(w, 422, "invalid_request", "state must be open, closed, supervised or auto");
  }
  try {
    watcher_.SetZoneOverride(z->row.id, std::move(next));
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, kWhere, e);
  }
  log::Info("restricted zone switched", {{"zone_id", z->row.id}, {"state", body.state}});
  store::StoredZone row;
  try {
    row = store::GetZone(store_, z->row.id);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, kWhere, e);
  }
  httpserver::WriteJson(w, 200, ZoneJSON(row, ZoneViewer(r), z->def));
}

void ZoneService::SetZoneOverride(const std::string& zone_id, const json::Json& override) {
  zones::Override ov;
  ov.state = override.value("state", "");
  ov.until_ms = override.value("until_ms", int64_t{0});
  ov.at_ms = override.value("at_ms", int64_t{0});
  ov.by = ActorFromJson(override.value("by", json::Json::object()));
  watcher_.SetZoneOverride(zone_id, std::move(ov));
}

void ZoneService::AckIncident(const std::string& id, const json::Json& by, const std::string& note) {
  watcher_.AckIncident(id, ActorFromJson(by), note);
}

void ZoneService::AddZoneAlerts(json::Json& items) {
  for (auto& item : ZoneAlertItems(store_, clock_.NowMs())) items.push_back(std::move(item));
}

json::Json ZoneAlertItems(store::Store& store, int64_t now_ms) {
  json::Json items = json::Json::array();
  store::IncidentFilter f;
  f.to_ms = now_ms;
  f.not_ended_only = true;
  f.limit = kOpenZoneAlerts;
  std::vector<store::StoredIncident> rows;
  try {
    rows = store::Incidents(store, f);
  } catch (const std::exception&) {
    return items;
  }
  for (const auto& row : rows) {
    zones::Incident inc;
    try {
      inc = zones::DecodeIncident(row);
    } catch (const std::exception&) {
      continue;
    }
    if (inc.ack || inc.state != zones::kAlerting) continue;
    items.push_back({{"id", inc.id},
                     {"source", "zone"},
                     {"trigger", inc.kind == zones::kUnwatched ? "zone_unwatched" : "zone_intrusion"},
                     {"did", inc.cameras.empty() ? std::string() : inc.cameras.front()},
                     {"start_ms", inc.start_ms},
                     {"ack_ms", 0},
                     {"needs_ack", true},
                     {"incident_id", inc.id},
                     {"subject", inc.zone},
                     {"zone_id", inc.zone_id},
                     {"repeats", 0},
                     {"escalated", 0}});
  }
  return items;
}

}  // namespace tavrel::worker
