#include "zones/incident.h"

#include "base/json_writer.h"
#include "zones/record_fields.h"
#include "zones/record_scan.h"

namespace tavrel::zones {

template <class T, class V>
void Fields(T& t, V& v) requires Is<T, IncTrack> {
  v.Always("row_id", t.row_id);
  v.Always("event_id", t.event_id);
  v.Always("did", t.did);
  v("person_id", t.person_id);
  v("label", t.label);
  v.Always("entered_ms", t.entered_ms);
  v.Always("last_in_ms", t.last_in_ms);
  v("exempt", t.exempt);
}

template <class T, class V>
void Fields(T& r, V& v) requires Is<T, AlertResult> {
  v.Always("kind", r.kind);
  v("name", r.name);
  v.Always("ok", r.ok);
  v("status", r.status);
  v("error", r.error);
  v.Always("duration_ms", r.duration_ms);
}

template <class T, class V>
void Fields(T& a, V& v) requires Is<T, Alert> {
  v.Always("at_ms", a.at_ms);
  v.Always("repeat", a.repeat);
  v("escalation", a.escalation);
  v.NullList("accounts", a.accounts);
  v.NullList("results", a.results);
}

template <class T, class V>
void Fields(T& a, V& v) requires Is<T, Ack> {
  v.Always("at_ms", a.at_ms);
  v.Always("by", a.by);
  v("note", a.note);
  v.Always("after_ms", a.after_ms);
}

template <class T, class V>
void Fields(T& i, V& v) requires Is<T, Incident> {
  v.Always("id", i.id);
  v.Always("zone_id", i.zone_id);
  v.Always("zone", i.zone);
  v.Always("kind", i.kind);
  v.Always("state", i.state);
  v.Always("start_ms", i.start_ms);
  v.Always("end_ms", i.end_ms);
  v.Always("people", i.people);
  v.NullList("cameras", i.cameras);
  v.NullList("tracks", i.tracks);
  v.NullList("alerts", i.alerts);
  v("ack", i.ack);
  v("did", i.did);
  v("reason", i.reason);
  v("offline_event_id", i.offline_event_id);
  v("next_alert_ms", i.next_alert_ms);
  v("interrupted", i.interrupted);
  v("rule_id", i.rule_id);
  v("rule", i.rule);
  v("condition", i.condition);
  v("object", i.object);
  v("escalated", i.escalated);
  v("first_alert_ms", i.first_alert_ms);
  v("last_alert_ms", i.last_alert_ms);
}

namespace {

using json::Json;
using json::OrderedJson;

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

std::string IncidentText(const Incident& incident) { return json::Dump(WriteRecord(incident)); }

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
  // Stored records are nearly always the writer's own text, read far faster
  // in one pass than through a JSON tree.
  if (std::optional<Incident> i = ScanIncident(data)) return std::move(*i);
  return ParseIncident(data);
}

std::optional<Incident> ScanIncident(std::string_view data) {
  std::optional<Incident> i = ScanRecord<Incident>(data);
  if (i) i->RebuildIndex();
  return i;
}

Incident ParseIncident(std::string_view data) {
  Incident i = ReadRecord<Incident>(json::Parse(data));
  i.RebuildIndex();
  return i;
}

namespace {

// The position from which the newest `last` of n items remain; 0 when all.
size_t KeptFrom(size_t n, size_t last) { return last == 0 || n <= last ? 0 : n - last; }

}  // namespace

Json IncidentJSON(const Incident& i, const std::optional<IncidentViewer>& viewer, size_t last_alerts,
                  size_t last_tracks) {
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
    if (!t.exempt && !t.event_id.empty()) {
      event_id = t.event_id;
      break;
    }
  }
  for (size_t k = KeptFrom(i.tracks.size(), last_tracks); k < i.tracks.size(); ++k) {
    const IncTrack& t = i.tracks[k];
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
  for (size_t k = KeptFrom(i.alerts.size(), last_alerts); k < i.alerts.size(); ++k) {
    const Alert& a = i.alerts[k];
    Json results = Json::array();
    for (const AlertResult& r : a.results) results.push_back(Json(WriteRecord(r)));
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

namespace {

// The id of the headline event: the first watched track's.
std::string_view HeadlineEvent(const Incident& i) {
  for (const IncTrack& t : i.tracks) {
    if (!t.exempt && !t.event_id.empty()) return t.event_id;
  }
  return {};
}

void TextOrNull(json::Writer& w, std::string_view s) {
  if (s.empty()) {
    w.Null();
  } else {
    w.String(s);
  }
}

void Texts(json::Writer& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const std::string& s : items) w.String(s);
  w.EndArray();
}

}  // namespace

void WriteIncidentJSON(json::Writer& w, const Incident& i, const std::optional<IncidentViewer>& viewer,
                       size_t last_alerts, size_t last_tracks) {
  const bool owner = !viewer;
  const bool names = owner || viewer->names;
  const std::string_view event_id = HeadlineEvent(i);
  const bool unwatched = i.kind == kUnwatched;
  // Keys in sorted order, as the reply tree keeps them.
  w.BeginObject().Key("ack");
  if (i.ack) {
    const auto role = i.ack->by.find("role");
    const bool hide = !owner && role != i.ack->by.end() && role->second == "owner";
    w.BeginObject().Key("after_ms").Int(i.ack->after_ms).Key("at_ms").Int(i.ack->at_ms).Key("by").BeginObject();
    for (const auto& [k, v] : i.ack->by) {
      if (!hide || k == "role") w.Key(k).String(v);
    }
    w.EndObject().Key("note");
    TextOrNull(w, i.ack->note);
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("alerts").BeginArray();
  for (size_t k = KeptFrom(i.alerts.size(), last_alerts); k < i.alerts.size(); ++k) {
    const Alert& a = i.alerts[k];
    w.BeginObject();
    if (owner) Texts(w.Key("accounts"), a.accounts);
    w.Key("at_ms").Int(a.at_ms);
    if (a.escalation) w.Key("escalation").Int(*a.escalation);
    w.Key("recipients").Int(static_cast<int64_t>(a.accounts.size())).Key("repeat").Int(a.repeat);
    w.Key("results").BeginArray();
    for (const AlertResult& r : a.results) {
      w.BeginObject().Key("duration_ms").Int(r.duration_ms);
      if (!r.error.empty()) w.Key("error").String(r.error);
      w.Key("kind").String(r.kind);
      if (!r.name.empty()) w.Key("name").String(r.name);
      w.Key("ok").Bool(r.ok);
      if (r.status != 0) w.Key("status").Int(r.status);
      w.EndObject();
    }
    w.EndArray().EndObject();
  }
  w.EndArray();
  Texts(w.Key("cameras"), i.cameras);
  if (!unwatched) w.Key("condition").String(i.condition.empty() ? kEnter : std::string_view(i.condition));
  if (unwatched) w.Key("did").String(i.did);
  w.Key("end_ms");
  if (i.end_ms == 0) {
    w.Null();
  } else {
    w.Int(i.end_ms);
  }
  TextOrNull(w.Key("event_id"), event_id);
  w.Key("id").String(i.id);
  if (i.interrupted) w.Key("interrupted").Bool(true);
  w.Key("kind").String(i.kind);
  if (!unwatched) w.Key("object").String(i.object.empty() ? std::string_view("person") : i.object);
  if (unwatched) TextOrNull(w.Key("offline_event_id"), i.offline_event_id);
  w.Key("people").Int(i.people);
  if (unwatched) w.Key("reason").String(i.reason);
  if (!unwatched) {
    TextOrNull(w.Key("rule"), i.rule);
    TextOrNull(w.Key("rule_id"), i.rule_id);
  }
  w.Key("start_ms").Int(i.start_ms).Key("state").String(i.state).Key("thumb");
  if (event_id.empty()) {
    w.Null();
  } else {
    w.String("/v1/events/" + std::string(event_id) + "/thumb?size=m");
  }
  w.Key("tracks").BeginArray();
  for (size_t k = KeptFrom(i.tracks.size(), last_tracks); k < i.tracks.size(); ++k) {
    const IncTrack& t = i.tracks[k];
    w.BeginObject().Key("did").String(t.did).Key("entered_ms").Int(t.entered_ms).Key("event_id").String(t.event_id);
    w.Key("exempt").Bool(t.exempt).Key("label").String(t.label.empty() ? std::string_view("person") : t.label);
    w.Key("last_in_ms").Int(t.last_in_ms).Key("person_id");
    TextOrNull(w, names ? std::string_view(t.person_id) : std::string_view());
    w.Key("track_event_id").String(t.row_id).EndObject();
  }
  w.EndArray().Key("type").String("incident").Key("zone").String(i.zone).Key("zone_id").String(i.zone_id);
  w.EndObject();
}

void AppendAlert(Incident& incident, Alert alert) {
  incident.alerts.push_back(std::move(alert));
  if (incident.alerts.size() > kMaxIncidentAlerts) incident.alerts.erase(incident.alerts.begin() + 1);
}

}  // namespace tavrel::zones
