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
  const Json& r = AsObject(v);
  IncTrack t;
  Get(r, "row_id", t.row_id);
  Get(r, "event_id", t.event_id);
  Get(r, "did", t.did);
  Get(r, "person_id", t.person_id);
  Get(r, "label", t.label);
  Get(r, "entered_ms", t.entered_ms);
  Get(r, "last_in_ms", t.last_in_ms);
  Get(r, "exempt", t.exempt);
  return t;
}

AlertResult ResultFrom(const Json& v) {
  const Json& r = AsObject(v);
  AlertResult out;
  Get(r, "kind", out.kind);
  Get(r, "name", out.name);
  Get(r, "ok", out.ok);
  Get(r, "status", out.status);
  Get(r, "error", out.error);
  Get(r, "duration_ms", out.duration_ms);
  return out;
}

Alert AlertFrom(const Json& v) {
  const Json& r = AsObject(v);
  Alert a;
  Get(r, "at_ms", a.at_ms);
  Get(r, "repeat", a.repeat);
  a.escalation = GetOptional<int64_t>(r, "escalation");
  Get(r, "accounts", a.accounts);
  if (const Json* results = Member(r, "results")) a.results = ListOf<AlertResult>(*results, "results", ResultFrom);
  return a;
}

Ack AckFrom(const Json& v) {
  const Json& r = AsObject(v);
  Ack a;
  Get(r, "at_ms", a.at_ms);
  if (const Json* by = Member(r, "by")) a.by = ActorFromJson(*by);
  Get(r, "note", a.note);
  Get(r, "after_ms", a.after_ms);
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
  const Json parsed = json::Parse(data);
  const Json& r = AsObject(parsed);
  Incident i;
  Get(r, "id", i.id);
  Get(r, "zone_id", i.zone_id);
  Get(r, "zone", i.zone);
  Get(r, "kind", i.kind);
  Get(r, "state", i.state);
  Get(r, "start_ms", i.start_ms);
  Get(r, "end_ms", i.end_ms);
  Get(r, "people", i.people);
  Get(r, "cameras", i.cameras);
  if (const Json* t = Member(r, "tracks")) i.tracks = ListOf<IncTrack>(*t, "tracks", TrackFrom);
  if (const Json* a = Member(r, "alerts")) i.alerts = ListOf<Alert>(*a, "alerts", AlertFrom);
  if (const Json* a = Member(r, "ack")) i.ack = AckFrom(*a);
  Get(r, "did", i.did);
  Get(r, "reason", i.reason);
  Get(r, "offline_event_id", i.offline_event_id);
  Get(r, "next_alert_ms", i.next_alert_ms);
  Get(r, "interrupted", i.interrupted);
  Get(r, "rule_id", i.rule_id);
  Get(r, "rule", i.rule);
  Get(r, "condition", i.condition);
  Get(r, "object", i.object);
  Get(r, "escalated", i.escalated);
  Get(r, "first_alert_ms", i.first_alert_ms);
  Get(r, "last_alert_ms", i.last_alert_ms);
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
