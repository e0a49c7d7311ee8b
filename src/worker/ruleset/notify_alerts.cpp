// Mutes, the open alerts, acknowledgements and the alert loop.
#include <regex>

#include "base/log.h"
#include "httpserver/reply.h"
#include "store/cameras.h"
#include "store/events.h"
#include "store/locks.h"
#include "store/notifications.h"
#include "store/zones.h"
#include "worker/hub/principal.h"
#include "worker/ruleset/notify.h"
#include "worker/zones/zone_access.h"

namespace tavrel::worker {
namespace {

constexpr int64_t kDefaultMuteMinutes = 60;
constexpr int64_t kMinMuteMinutes = 5;
constexpr int64_t kMaxMuteMinutes = 1440;

bool AlertIdOK(const std::string& id) {
  static const std::regex re("^(evt|chk|inc)_[A-Za-z0-9_-]{1,64}$");
  return std::regex_match(id, re);
}

bool Notified(const GrantView& view) { return view.Has("alerts") || view.Has("notify"); }

}  // namespace

bool Notify::CameraVisible(const std::string& did, const NotifyCaller& caller) {
  try {
    store::GetCamera(*opts_.store, did);
  } catch (const std::exception&) {
    return false;
  }
  return caller.owner || (caller.view && caller.view->Allows(did));
}

bool Notify::CameraFor(httpserver::ResponseWriter& w, const std::string& did, const NotifyCaller& caller) {
  if (CameraVisible(did, caller)) return true;
  httpserver::WriteError(w, 404, "not_found", "no such camera");
  return false;
}

int64_t Notify::MuteCamera(const NotifyCaller& caller, const std::string& did, int64_t minutes) {
  const int64_t until = minutes > 0 ? clock_.NowMs() + minutes * 60'000 : 0;
  store::SetMute(*opts_.store, caller.owner ? "" : caller.account, did, until);
  return until;
}

void Notify::HandleMutePut(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto caller = CallerOf(w, r);
  if (!caller) return;
  std::optional<int64_t> minutes;
  if (!OptionalMember(w, r, "minutes", minutes)) return;
  const int64_t m = minutes.value_or(kDefaultMuteMinutes);
  if (m < kMinMuteMinutes || m > kMaxMuteMinutes) {
    return httpserver::WriteError(w, 422, "invalid_request", "minutes must be 5 to 1440");
  }
  const std::string did = r.PathValue("did");
  if (!CameraFor(w, did, *caller)) return;
  try {
    const int64_t until = MuteCamera(*caller, did, m);
    httpserver::WriteJson(w, 200, {{"did", did}, {"muted_until_ms", until}});
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "notify", e);
  }
}

void Notify::HandleMuteDelete(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto caller = CallerOf(w, r);
  if (!caller) return;
  const std::string did = r.PathValue("did");
  if (!CameraFor(w, did, *caller)) return;
  try {
    MuteCamera(*caller, did, 0);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "notify", e);
  }
  w.WriteHeader(204);
}

void Notify::HandleAlerts(httpserver::ResponseWriter& w, httpserver::Request& r) {
  const Caller* c = r.Value<Caller>();
  if (c == nullptr || c->role != Role::kOwner || c->view) {
    return httpserver::WriteError(w, 403, "forbidden", "only the owner's device may do this");
  }
  try {
    json::Json items = opts_.incidents->OpenAlerts(opts_.executor().Alerts());
    httpserver::WriteJson(w, 200, {{"next", nullptr}, {"items", std::move(items)}});
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "alerts", e);
  }
}

json::Json Notify::Actor(const httpserver::Request& r, const NotifyCaller& caller) {
  // The one actor form of switches and acknowledgements.
  const Caller* c = r.Value<Caller>();
  const Caller who =
      c != nullptr ? *c : Caller{caller.owner ? Role::kOwner : Role::kViewer, {}, Credential::kNone, caller.view};
  json::Json out = json::Json::object();
  for (const auto& [k, v] : ActorOf(*opts_.store, who)) out[k] = v;
  return out;
}

void Notify::HandleAck(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto caller = CallerOf(w, r);
  if (!caller) return;
  std::optional<std::string> verdict;
  if (!OptionalMember(w, r, "verdict", verdict)) return;
  const std::string v = verdict.value_or("");
  if (!v.empty() && v != "ok" && v != "false_alarm") {
    return httpserver::WriteError(w, 422, "invalid_request", "verdict must be ok or false_alarm");
  }
  try {
    AckAlert(r.PathValue("id"), *caller, Actor(r, *caller), v);
  } catch (const std::exception& e) {
    if (IsSentinel(e, kErrNoSuchAlert)) return httpserver::WriteError(w, 404, "not_found", "no such alert");
    return httpserver::InternalError(w, "alerts", e);
  }
  w.WriteHeader(204);
}

void Notify::AckAlert(const std::string& id, const NotifyCaller& caller, const json::Json& by,
                      const std::string& verdict) {
  if (!AlertIdOK(id)) throw Error(kErrNoSuchAlert);
  std::lock_guard lock(ack_mu_);
  const std::string by_text = json::Dump(by);
  const std::string via = by.value("via", "");
  actions::Executor& x = opts_.executor();
  const bool evt = id.starts_with("evt_"), inc = id.starts_with("inc_");

  std::string incident = inc ? id : "";
  if (evt) {
    try {
      incident = store::EventIncident(*opts_.store, id);
    } catch (const std::exception&) {
    }
  }
  if (!incident.empty()) {
    std::optional<store::LockIncident> lock;
    try {
      lock = store::GetLockIncident(*opts_.store, incident);
    } catch (const Error& e) {
      if (!e.Is(store::kErrNotFound)) throw;
    }
    if (lock) {
      if (!caller.owner && !(caller.view && caller.view->Allows(lock->did) && Notified(*caller.view))) {
        throw Error(kErrNoSuchAlert);
      }
      opts_.incidents->AckLockIncident(lock->id, by_text, verdict);
      x.Ack(id, by_text);
      log::Info("lock incident acknowledged", {{"incident_id", lock->id}, {"via", via}, {"verdict", verdict}});
      return;
    }
  }
  if (inc) {
    store::StoredIncident zone;
    std::vector<std::string> cameras;
    try {
      zone = store::GetIncident(*opts_.store, id);
      const json::Json data = json::Parse(zone.data);
      if (data.is_object() && data.contains("cameras") && data["cameras"].is_array()) {
        for (const auto& c : data["cameras"]) {
          if (c.is_string()) cameras.push_back(c.get<std::string>());
        }
      }
    } catch (const Error& e) {
      if (e.Is(store::kErrNotFound)) throw Error(kErrNoSuchAlert);
      throw;
    } catch (const std::exception&) {
      throw Error(kErrNoSuchAlert);  // an incident that does not decode
    }
    if (!caller.owner) {
      // "notify" alone opens no zone incident.
      const bool seen = caller.view && caller.view->Has("alerts") &&
                        std::any_of(cameras.begin(), cameras.end(), [&](const auto& d) { return caller.view->Allows(d); });
      if (!seen) throw Error(kErrNoSuchAlert);
    }
    try {
      opts_.incidents->AckIncident(id, by, "");
    } catch (const Error& e) {
      if (!e.Is(kErrAckedAlready)) throw;
    }
    log::Info("incident acknowledged", {{"incident_id", id}, {"via", via}});
    return;
  }

  std::string camera;
  if (evt) {
    try {
      camera = store::GetEvent(*opts_.store, id).did;
    } catch (const Error& e) {
      if (!e.Is(store::kErrNotFound)) throw;
      if (!x.Alerted(id)) throw Error(kErrNoSuchAlert);
    }
  } else if (!caller.owner) {
    throw Error(kErrNoSuchAlert);  // check-ins are the owner's
  }
  if (!caller.owner && (camera.empty() || !caller.view || !caller.view->Allows(camera) || !Notified(*caller.view))) {
    throw Error(kErrNoSuchAlert);
  }
  if (x.Ack(id, by_text)) {
    log::Info("alert acknowledged", {{"alert_id", id}, {"via", via}});
  } else if (camera.empty() && evt) {
    throw Error(kErrNoSuchAlert);
  }
}

void Notify::AlertTick(int64_t now_ms) {
  opts_.executor().Tick(now_ms);
  opts_.incidents->LockIncidentTick(now_ms);
}

}  // namespace tavrel::worker
