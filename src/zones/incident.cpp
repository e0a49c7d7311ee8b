#include "zones/incident.h"

#include "zones/json_read.h"

namespace tavrel::zones {
namespace {

using json::Json;
using json::OrderedJson;

// A list written as null while empty.
template <class T, class Fn>
OrderedJson NullOrList(const std::vector<T>& list, Fn fn) {
  if (list.empty()) return nullptr;
  OrderedJson out = OrderedJson::array();
  for (const auto& item : list) out.push_back(fn(item));
  return out;
}

template <class T>
void Omitted(OrderedJson& out, const char* key, const T& value) {
  if (value != T{}) out[key] = value;
}

OrderedJson TrackJson(const IncTrack& t) {
  OrderedJson out{{"row_id", t.row_id}, {"event_id", t.event_id}, {"did", t.did}};
  Omitted(out, "person_id", t.person_id);
  Omitted(out, "label", t.label);
  out["entered_ms"] = t.entered_ms;
  out["last_in_ms"] = t.last_in_ms;
  Omitted(out, "exempt", t.exempt);
  return out;
}

OrderedJson ResultJson(const AlertResult& r) {
  OrderedJson out{{"kind", r.kind}};
  Omitted(out, "name", r.name);
  out["ok"] = r.ok;
  Omitted(out, "status", r.status);
  Omitted(out, "error", r.error);
  out["duration_ms"] = r.duration_ms;
  return out;
}

OrderedJson AlertJson(const Alert& a) {
  OrderedJson out{{"at_ms", a.at_ms}, {"repeat", a.repeat}};
  if (a.escalation) out["escalation"] = *a.escalation;
  out["accounts"] = NullOrList(a.accounts, [](const std::string& s) { return s; });
  out["results"] = NullOrList(a.results, ResultJson);
  return out;
}

OrderedJson AckJson(const Ack& a) {
  OrderedJson out{{"at_ms", a.at_ms}, {"by", a.by}};
  Omitted(out, "note", a.note);
  out["after_ms"] = a.after_ms;
  return out;
}

IncTrack TrackFrom(const Json& v) {
  json::ObjectReader r(v);
  IncTrack t;
  Take(r, "row_id", t.row_id);
  Take(r, "event_id", t.event_id);
  Take(r, "did", t.did);
  Take(r, "person_id", t.person_id);
  Take(r, "label", t.label);
  Take(r, "entered_ms", t.entered_ms);
  Take(r, "last_in_ms", t.last_in_ms);
  Take(r, "exempt", t.exempt);
  return t;
}

AlertResult ResultFrom(const Json& v) {
  json::ObjectReader r(v);
  AlertResult out;
  Take(r, "kind", out.kind);
  Take(r, "name", out.name);
  Take(r, "ok", out.ok);
  Take(r, "status", out.status);
  Take(r, "error", out.error);
  Take(r, "duration_ms", out.duration_ms);
  return out;
}

Alert AlertFrom(const Json& v) {
  json::ObjectReader r(v);
  Alert a;
  Take(r, "at_ms", a.at_ms);
  Take(r, "repeat", a.repeat);
  a.escalation = r.Optional<int64_t>("escalation");
  Take(r, "accounts", a.accounts);
  if (auto results = r.Raw("results")) a.results = ListOf<AlertResult>(*results, "results", ResultFrom);
  return a;
}

Ack AckFrom(const Json& v) {
  json::ObjectReader r(v);
  Ack a;
  Take(r, "at_ms", a.at_ms);
  if (auto by = r.Raw("by")) a.by = ActorFromJson(*by);
  Take(r, "note", a.note);
  Take(r, "after_ms", a.after_ms);
  return a;
}

OrderedJson RecordJson(const Incident& i) {
  OrderedJson out;
  out["id"] = i.id;
  out["zone_id"] = i.zone_id;
  out["zone"] = i.zone;
  out["kind"] = i.kind;
  out["state"] = i.state;
  out["start_ms"] = i.start_ms;
  out["end_ms"] = i.end_ms;
  out["people"] = i.people;
  out["cameras"] = NullOrList(i.cameras, [](const std::string& s) { return s; });
  out["tracks"] = NullOrList(i.tracks, TrackJson);
  out["alerts"] = NullOrList(i.alerts, AlertJson);
  if (i.ack) out["ack"] = AckJson(*i.ack);
  Omitted(out, "did", i.did);
  Omitted(out, "reason", i.reason);
  Omitted(out, "offline_event_id", i.offline_event_id);
  Omitted(out, "next_alert_ms", i.next_alert_ms);
  Omitted(out, "interrupted", i.interrupted);
  Omitted(out, "rule_id", i.rule_id);
  Omitted(out, "rule", i.rule);
  Omitted(out, "condition", i.condition);
  Omitted(out, "object", i.object);
  Omitted(out, "escalated", i.escalated);
  Omitted(out, "first_alert_ms", i.first_alert_ms);
  Omitted(out, "last_alert_ms", i.last_alert_ms);
  return out;
}

Json TextOrNull(const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); }

}  // namespace

void Incident::RebuildIndex() {
  by_row.clear();
  for (size_t i = 0; i < tracks.size(); ++i) by_row.emplace(tracks[i].row_id, i);
}

Incident Incident::Clone() const {
  Incident copy = *this;
  copy.RebuildIndex();
  return copy;
}

std::string IncidentText(const Incident& incident) { return json::Dump(RecordJson(incident)); }

store::StoredIncident IncidentRow(const Incident& incident) {
  return store::StoredIncident{.id = incident.id,
                               .zone_id = incident.zone_id,
                               .kind = incident.kind,
                               .state = incident.state,
                               .start_ms = incident.start_ms,
                               .end_ms = incident.end_ms,
                               .data = IncidentText(incident)};
}

Incident DecodeIncident(const store::StoredIncident& row) { return DecodeIncident(row.data); }

Incident DecodeIncident(std::string_view data) {
  json::ObjectReader r(json::Parse(data));
  Incident i;
  Take(r, "id", i.id);
  Take(r, "zone_id", i.zone_id);
  Take(r, "zone", i.zone);
  Take(r, "kind", i.kind);
  Take(r, "state", i.state);
  Take(r, "start_ms", i.start_ms);
  Take(r, "end_ms", i.end_ms);
  Take(r, "people", i.people);
  Take(r, "cameras", i.cameras);
  if (auto t = r.Raw("tracks")) i.tracks = ListOf<IncTrack>(*t, "tracks", TrackFrom);
  if (auto a = r.Raw("alerts")) i.alerts = ListOf<Alert>(*a, "alerts", AlertFrom);
  if (auto a = r.Raw("ack")) i.ack = AckFrom(*a);
  Take(r, "did", i.did);
  Take(r, "reason", i.reason);
  Take(r, "offline_event_id", i.offline_event_id);
  Take(r, "next_alert_ms", i.next_alert_ms);
  Take(r, "interrupted", i.interrupted);
  Take(r, "rule_id", i.rule_id);
  Take(r, "rule", i.rule);
  Take(r, "condition", i.condition);
  Take(r, "object", i.object);
  Take(r, "escalated", i.escalated);
  Take(r, "first_alert_ms", i.first_alert_ms);
  Take(r, "last_alert_ms", i.last_alert_ms);
  i.RebuildIndex();
  return i;
}

Json IncidentJSON(const Incident& i, const std::optional<IncidentViewer>& viewer) {
  const bool owner = !viewer;
  const bool names = owner || viewer->names;
  Json out;
  out["type"] = "incident";
  out["id"] = i.id;
  out["zone_id"] = i.zone_id;
  out["zone"] = i.zone;
  out["kind"] = i.kind;
  out["state"] = i.state;
  out["start_ms"] = i.start_ms;
  out["end_ms"] = i.end_ms == 0 ? Json(nullptr) : Json(i.end_ms);
  out["people"] = i.people;
  out["cameras"] = i.cameras;
  Json tracks = Json::array();
  std::string event_id;
  for (const IncTrack& t : i.tracks) {
    if (event_id.empty() && !t.exempt) event_id = t.event_id;
    tracks.push_back({{"event_id", t.event_id},
                      {"track_event_id", t.row_id},
                      {"did", t.did},
                      {"entered_ms", t.entered_ms},
                      {"last_in_ms", t.last_in_ms},
                      {"exempt", t.exempt},
                      {"label", t.label.empty() ? std::string("person") : t.label},
                      {"person_id", names ? TextOrNull(t.person_id) : Json(nullptr)}});
  }
  out["tracks"] = std::move(tracks);
  out["event_id"] = TextOrNull(event_id);
  out["thumb"] = event_id.empty() ? Json(nullptr) : Json("/v1/events/" + event_id + "/thumb?size=m");
  Json alerts = Json::array();
  for (const Alert& a : i.alerts) {
    Json results = Json::array();
    for (const AlertResult& r : a.results) results.push_back(Json::parse(json::Dump(ResultJson(r))));
    Json alert{
        {"at_ms", a.at_ms}, {"repeat", a.repeat}, {"results", std::move(results)}, {"recipients", a.accounts.size()}};
    if (a.escalation) alert["escalation"] = *a.escalation;
    if (owner) alert["accounts"] = a.accounts;
    alerts.push_back(std::move(alert));
  }
  out["alerts"] = std::move(alerts);
  if (i.ack) {
    Actor by = i.ack->by;
    const auto role = by.find("role");
    if (!owner && role != by.end() && role->second == "owner") by = Actor{{"role", "owner"}};
    out["ack"] = {
        {"at_ms", i.ack->at_ms}, {"by", by}, {"note", TextOrNull(i.ack->note)}, {"after_ms", i.ack->after_ms}};
  } else {
    out["ack"] = nullptr;
  }
  if (i.kind == kUnwatched) {
    out["did"] = i.did;
    out["reason"] = i.reason;
    out["offline_event_id"] = TextOrNull(i.offline_event_id);
  } else {
    out["rule_id"] = TextOrNull(i.rule_id);
    out["rule"] = TextOrNull(i.rule);
    out["condition"] = i.condition.empty() ? std::string(kEnter) : i.condition;
    out["object"] = i.object.empty() ? std::string("person") : i.object;
  }
  if (i.interrupted) out["interrupted"] = true;
  return out;
}

}  // namespace tavrel::zones
