#include "worker/zones/zone_watcher.h"

#include <algorithm>
#include <set>

#include "base/log.h"
#include "store/zones.h"
#include "worker/recorder/recording_tee.h"
#include "worker/ruleset/incidents.h"
#include "zones/watch_match.h"
#include "zones/zone_secrets.h"

namespace tavrel::worker {
namespace {

// Every zone incident of an earlier run that is not ended.
constexpr int64_t kOpenedBefore = (int64_t{1} << 62) - 1;

int64_t LatestInside(const ZoneIncident& inc) {
  int64_t end = inc.start_ms;
  for (const auto& t : inc.tracks) end = std::max(end, t.last_in_ms);
  return end;
}

ZoneAlertsOptions AlertsOptions(const ZoneWatcherOptions& o) {
  ZoneAlertsOptions a = o.alerts;
  if (a.store == nullptr) a.store = o.store;
  if (a.clock == nullptr) a.clock = o.clock;
  return a;
}

}  // namespace

ZoneWatcher::ZoneWatcher(ZoneWatcherOptions options)
    : opts_(std::move(options)),
      store_(*opts_.store),
      clock_(*opts_.clock),
      alerts_(AlertsOptions(opts_),
              [this](const std::string& id, zones::Alert alert) { RecordAlert(id, std::move(alert)); }) {}

void ZoneWatcher::Stop() { alerts_.Stop(); }

void ZoneWatcher::RecordAlert(const std::string& incident_id, zones::Alert alert) {
  std::lock_guard lock(mu_);
  ZoneIncident* live = FindLocked(incident_id);
  ZoneIncident stored;
  if (live == nullptr) {
    try {
      stored = zones::DecodeIncident(store::GetIncident(store_, incident_id));
    } catch (const std::exception&) {
      return;  // pruned, or the store fails: the alert's record is lost
    }
    live = &stored;
  }
  zones::AppendAlert(*live, std::move(alert));
  PutIncidentLocked(*live);
  PublishIncidentLocked(*live, "update");
}

void ZoneWatcher::Load() {
  std::lock_guard lock(mu_);
  ZoneLoadLocked();
}

void ZoneWatcher::ZoneLoadLocked() {
  if (loaded_) return;
  const int64_t now = clock_.NowMs();
  if (retry_at_ms_ != 0 && now < retry_at_ms_) return;
  if (!interrupted_done_) EndInterruptedLocked();
  std::vector<store::StoredZone> rows;
  try {
    rows = store::Zones(store_);
  } catch (const std::exception& e) {
    // Tried again from later calls: a zone left unloaded is a zone left
    // unguarded.
    retry_ms_ = retry_ms_ == 0 ? kLoadRetryFirstMs : std::min(retry_ms_ * 2, kLoadRetryMaxMs);
    retry_at_ms_ = now + retry_ms_;
    log::Error("restricted zones not loaded", {{"kind", KindOf(e)}, {"retry_ms", retry_ms_}});
    return;
  }
  loaded_ = true;
  for (const auto& row : rows) ZoneLoadOneLocked(row);
}

void ZoneWatcher::EndInterruptedLocked() {
  store::IncidentFilter f;
  f.from_ms = 0;
  f.to_ms = kOpenedBefore;
  f.not_ended_only = true;
  std::vector<store::StoredIncident> rows;
  try {
    rows = store::Incidents(store_, f);
  } catch (const std::exception& e) {
    log::Warn("open incidents not read", {{"kind", KindOf(e)}});
    return;  // they stay as stored
  }
  interrupted_done_ = true;
  for (const auto& row : rows) {
    // One this process opened (a zone loaded through a change while the
    // list could not be read) is not an earlier run's.
    if (FindLocked(row.id) != nullptr) continue;
    ZoneIncident inc;
    try {
      inc = zones::DecodeIncident(row);
    } catch (const std::exception&) {
      continue;  // left as stored
    }
    inc.state = std::string(zones::kEnded);
    inc.interrupted = true;
    inc.next_alert_ms = 0;
    if (inc.end_ms == 0) inc.end_ms = LatestInside(inc);
    PutIncidentLocked(inc);
  }
}

void ZoneWatcher::ZoneLoadOneLocked(const store::StoredZone& row) {
  zones::ZoneDef def;
  try {
    def = zones::OpenZone(row.id, row.definition, opts_.secrets ? &opts_.secrets() : nullptr);
  } catch (const std::exception& e) {
    // A reload keeps the zone's previous form.
    log::Warn("restricted zone not loaded", {{"zone_id", row.id}, {"kind", KindOf(e)}});
    return;
  }
  auto [it, added] = zones_.try_emplace(row.id);
  Zone& z = it->second;
  ForgetStaysLocked(row.id);
  if (added) z.id = row.id;
  z.rules = def.rules.empty() ? std::vector<zones::WatchRule>{zones::DefaultRule(def)} : def.rules;
  z.def = std::move(def);
  z.rt = zones::DecodeRuntime(row.runtime);
  const int64_t now = clock_.NowMs();
  // The state a zone has when it is loaded is its baseline, so that the
  // first change after it is announced.
  if (added) AnnounceZoneLocked(z, now);
  for (const auto& rule_id : SortedKeys(z.open)) {
    const bool kept =
        std::any_of(z.rules.begin(), z.rules.end(), [&](const zones::WatchRule& r) { return r.id == rule_id; });
    if (kept) continue;
    EndIncidentLocked(z.open.at(rule_id), now);
    z.open.erase(rule_id);
    z.below.erase(rule_id);
  }
}

void ZoneWatcher::ZoneChanged(const std::string& zone_id) {
  std::lock_guard lock(mu_);
  ZoneLoadLocked();
  std::optional<store::StoredZone> row;
  try {
    row = store::GetZone(store_, zone_id);
  } catch (const std::exception&) {
    // Gone, or not readable: either way the zone is not watched as it was.
  }
  if (row) return ZoneLoadOneLocked(*row);
  auto it = zones_.find(zone_id);
  if (it == zones_.end()) return;
  Zone& z = it->second;
  const int64_t now = clock_.NowMs();
  for (const auto& rule_id : SortedKeys(z.open)) EndIncidentLocked(z.open.at(rule_id), now);
  for (const auto& did : SortedKeys(z.unwatched)) EndIncidentLocked(z.unwatched.at(did), now);
  ForgetStaysLocked(zone_id);
  zones_.erase(it);
}

void ZoneWatcher::SetZoneOverride(const std::string& zone_id, std::optional<zones::Override> override) {
  std::lock_guard lock(mu_);
  ZoneLoadLocked();
  auto it = zones_.find(zone_id);
  if (it == zones_.end()) throw Error(store::kErrNotFound);
  Zone& z = it->second;
  z.rt.override = std::move(override);
  SaveRuntimeLocked(z);
  AnnounceZoneLocked(z, clock_.NowMs());
}

void ZoneWatcher::SaveRuntimeLocked(const Zone& z) { store::SetZoneRuntime(store_, z.id, zones::RuntimeText(z.rt)); }

void ZoneWatcher::AnnounceZoneLocked(Zone& z, int64_t now_ms) {
  const zones::ZoneState st = zones::ZoneStateAt(z.rt.override, z.rt.duty, now_ms, opts_.zone, z.def);
  std::string said = st.state + "|" + st.source + "|" + std::to_string(st.until_ms);
  if (said == z.said) return;
  const bool first = z.said.empty();
  z.said = std::move(said);
  // The first computation since loading only sets the baseline.
  if (first) return;
  EventHub* hub = opts_.hub ? opts_.hub() : nullptr;
  if (hub == nullptr) return;
  json::Json cameras = json::Json::array();
  std::set<std::string> seen;
  for (const auto& b : z.def.did_zones) {
    if (seen.insert(b.did).second) cameras.push_back(b.did);
  }
  json::Json update = {{"type", "restricted_zone"},
                       {"id", z.id},
                       {"state", st.state},
                       {"source", st.source},
                       {"until_ms", st.until_ms == 0 ? json::Json() : json::Json(st.until_ms)},
                       {"cameras", std::move(cameras)}};
  try {
    hub->PublishEventOp(update, "update");
  } catch (const std::exception& e) {
    log::Debug("zone state not published", {{"kind", KindOf(e)}});
  }
}

void ZoneWatcher::PutIncidentLocked(const ZoneIncident& inc) {
  try {
    store::PutIncident(store_, zones::IncidentRow(inc));
  } catch (const std::exception& e) {
    // The record goes on in memory; its next change writes it again.
    log::Error("incident not stored", {{"incident_id", inc.id}, {"kind", KindOf(e)}});
  }
}

void ZoneWatcher::PublishIncidentLocked(const ZoneIncident& inc, std::string_view op) {
  EventHub* hub = opts_.hub ? opts_.hub() : nullptr;
  if (hub == nullptr) return;
  // Cut while building: a full incident would build every track's object
  // only to drop most of them.
  json::Json obj = zones::IncidentJSON(inc, std::nullopt, kPublishedAlerts, kPublishedTracks);
  obj["alerts_count"] = static_cast<int64_t>(inc.alerts.size());
  obj["tracks_count"] = static_cast<int64_t>(inc.tracks.size());
  try {
    hub->PublishEventOp(obj, op);
  } catch (const std::exception& e) {
    log::Debug("incident not published", {{"kind", KindOf(e)}});
  }
}

void ZoneWatcher::EndIncidentLocked(ZoneIncident& inc, int64_t at_ms) {
  inc.state = std::string(zones::kEnded);
  inc.end_ms = std::max(at_ms, inc.start_ms);
  inc.next_alert_ms = 0;
  PutIncidentLocked(inc);
  PublishIncidentLocked(inc, "end");
  log::Info("incident ended", {{"incident_id", inc.id}, {"zone_id", inc.zone_id}, {"kind", inc.kind}});
}

ZoneIncident* ZoneWatcher::FindLocked(const std::string& id) {
  for (auto& [zid, z] : zones_) {
    for (auto& [rule, inc] : z.open) {
      if (inc.id == id) return &inc;
    }
    for (auto& inc : z.pending) {
      if (inc.id == id) return &inc;
    }
    for (auto& [did, inc] : z.unwatched) {
      if (inc.id == id) return &inc;
    }
  }
  return nullptr;
}

ZoneLiveStatus ZoneWatcher::ZoneLive(const std::string& zone_id) {
  std::lock_guard lock(mu_);
  ZoneLoadLocked();
  ZoneLiveStatus out;
  auto it = zones_.find(zone_id);
  if (it == zones_.end() || it->second.open.empty()) return out;
  const int64_t now = clock_.NowMs();
  std::vector<const ZoneIncident*> open;
  for (const auto& [rule, inc] : it->second.open) open.push_back(&inc);
  std::sort(open.begin(), open.end(), [](const ZoneIncident* a, const ZoneIncident* b) {
    return a->start_ms != b->start_ms ? a->start_ms < b->start_ms : a->id < b->id;
  });
  const auto live = [now](const ZoneIncident& inc) { return PeopleNow(inc, now); };
  for (const ZoneIncident* inc : open) {
    out.incidents.push_back(
        {inc->id, inc->rule_id, inc->state, inc->object.empty() ? "person" : inc->object, live(*inc)});
  }
  auto def = it->second.open.find("");
  const ZoneIncident& head = def != it->second.open.end() ? def->second : *open.front();
  out.incident_id = head.id;
  out.people = live(head);
  return out;
}

ZoneIncident ZoneWatcher::Incident(const std::string& id) {
  std::lock_guard lock(mu_);
  ZoneLoadLocked();
  if (const ZoneIncident* inc = FindLocked(id)) return inc->Clone();
  return zones::DecodeIncident(store::GetIncident(store_, id));
}

ZoneIncident ZoneWatcher::AckIncident(const std::string& id, const zones::Actor& by, const std::string& note) {
  std::lock_guard lock(mu_);
  ZoneLoadLocked();
  ZoneIncident* live = FindLocked(id);
  ZoneIncident next = live != nullptr ? live->Clone() : zones::DecodeIncident(store::GetIncident(store_, id));
  if (next.ack) throw Error(kErrAckedAlready);
  const int64_t now = clock_.NowMs();
  next.ack = zones::Ack{.at_ms = now, .by = by, .note = note, .after_ms = now - next.start_ms};
  if (next.state == zones::kAlerting) next.state = std::string(zones::kAcknowledged);
  next.next_alert_ms = 0;
  // Stored first: an acknowledgement that was not written changes nothing.
  store::PutIncident(store_, zones::IncidentRow(next));
  if (live != nullptr) *live = next.Clone();
  PublishIncidentLocked(next, "update");
  return next;
}

bool ZoneWatcher::BindsCamera(const std::string& did) {
  std::lock_guard lock(mu_);
  ZoneLoadLocked();
  for (const auto& [id, z] : zones_) {
    for (const auto& b : z.def.did_zones) {
      if (b.did == did) return true;
    }
  }
  return false;
}

bool ZoneWatcher::OpenIntrusion(ZoneIncident inc) {
  std::lock_guard lock(mu_);
  ZoneLoadLocked();
  auto it = zones_.find(inc.zone_id);
  if (it == zones_.end() || it->second.open.contains(inc.rule_id)) return false;
  inc.RebuildIndex();
  PutIncidentLocked(inc);
  PublishIncidentLocked(inc, "new");
  it->second.open.emplace(inc.rule_id, std::move(inc));
  return true;
}

}  // namespace tavrel::worker
