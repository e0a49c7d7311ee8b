// The notify-key and seen routes.
#include <regex>

#include "actions/pictures.h"
#include "base/log.h"
#include "httpserver/reply.h"
#include "store/notifications.h"
#include "worker/hub/principal.h"
#include "worker/hub/routes.h"
#include "worker/ruleset/notify.h"

namespace tavrel::worker {
namespace {

// A phone may report itself seen a little ahead of the hub's clock.
constexpr int64_t kSeenAheadMs = 10 * 60'000;

}  // namespace

bool NotifyDeviceIdOK(const std::string& id) {
  static const std::regex re("^dev_[A-Za-z0-9_-]{1,64}$");
  return std::regex_match(id, re);
}

std::optional<NotifyCaller> Notify::CallerOf(httpserver::ResponseWriter& w, const httpserver::Request& r) {
  const Caller* c = r.Value<Caller>();
  if (c != nullptr && c->role == Role::kViewer && c->view) {
    if (!c->view->Has("notify") && !c->view->Has("alerts")) {
      httpserver::WriteError(w, 403, "forbidden", "this share has no notifications");
      return std::nullopt;
    }
    return NotifyCaller{false, c->view->Current().account_id, c->view};
  }
  if (c != nullptr && c->role == Role::kOwner) return NotifyCaller{true, "", nullptr};
  httpserver::WriteError(w, 403, "forbidden", "only the owner's device or a shared viewer may do this");
  return std::nullopt;
}

std::optional<store::NotifyDevice> Notify::DeviceOf(httpserver::ResponseWriter& w, const httpserver::Request& r,
                                                    const NotifyCaller& caller) {
  const std::string id = r.PathValue("device_id");
  if (NotifyDeviceIdOK(id)) {
    try {
      store::NotifyDevice d = store::GetNotifyDevice(*opts_.store, id);
      if (caller.owner ? d.owner : (!d.owner && d.account_id == caller.account)) return d;
    } catch (const Error& e) {
      if (!e.Is(store::kErrNotFound)) {
        httpserver::InternalError(w, "notify", e);
        return std::nullopt;
      }
    }
  }
  httpserver::WriteError(w, 404, "not_found", "no such device");
  return std::nullopt;
}

json::Json Notify::DeviceJson(const store::NotifyDevice& d) const {
  return {{"device_id", d.device_id},
          {"kid", d.kid},
          {"owner", d.owner},
          {"account_id", d.owner ? json::Json() : json::Json(d.account_id)},
          {"created_at", d.created_ms / 1000},
          {"unseen", d.unseen},
          {"seen_ms", d.seen_ms == 0 ? json::Json() : json::Json(d.seen_ms)}};
}

void Notify::HandleKeyGet(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto caller = CallerOf(w, r);
  if (!caller) return;
  if (auto d = DeviceOf(w, r, *caller)) httpserver::WriteJson(w, 200, DeviceJson(*d));
}

void Notify::HandleKeyDelete(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto caller = CallerOf(w, r);
  if (!caller) return;
  auto d = DeviceOf(w, r, *caller);
  if (!d) return;
  try {
    store::DeleteNotifyDevice(*opts_.store, d->device_id);
  } catch (const std::exception& e) {
    if (!IsSentinel(e, store::kErrNotFound)) return httpserver::InternalError(w, "notify", e);
  }
  w.WriteHeader(204);
}

void Notify::HandleKeyPut(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto caller = CallerOf(w, r);
  if (!caller) return;
  std::string key_text;
  if (!httpserver::Decode(w, r, [&](const json::Json& body) {
        json::ObjectReader reader(body);
        key_text = reader.Required<std::string>("key");
        reader.Finish();
      })) {
    return;
  }
  const std::string id = r.PathValue("device_id");
  if (!NotifyDeviceIdOK(id)) {
    return httpserver::WriteError(w, 422, "invalid_request", "device_id must be the cloud's dev_… id of the device");
  }
  auto key = base::Base64UrlDecode(key_text);
  if (!key || key->size() != kNotifyKeyBytes) {
    return httpserver::WriteError(w, 422, "invalid_request", "key must be 32 bytes, base64url without padding");
  }
  try {
    store::NotifyDevice existing = store::GetNotifyDevice(*opts_.store, id);
    if (!caller->owner && (existing.owner || existing.account_id != caller->account)) {
      return httpserver::WriteError(w, 409, "device_taken", "this device id is registered by another account");
    }
  } catch (const Error& e) {
    if (!e.Is(store::kErrNotFound)) return httpserver::InternalError(w, "notify", e);
    int64_t count = 0;
    try {
      count = store::CountNotifyDevices(*opts_.store);
    } catch (const std::exception&) {
      // A failing count refuses nothing; the write below reports the store.
    }
    if (count >= kMaxNotifyDevices) return httpserver::WriteError(w, 409, "too_many_devices", "at most 200 devices");
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "notify", e);
  }
  store::NotifyDevice row;
  try {
    row.device_id = id;
    row.owner = caller->owner;
    row.account_id = caller->account;
    row.sealed_key = sealer_.Seal(id, *key);
    row.kid = actions::KeyID(*key);
    row.created_ms = clock_.NowMs();
    store::PutNotifyDevice(*opts_.store, row);
    row = store::GetNotifyDevice(*opts_.store, id);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "notify", e);
  }
  log::Info("notify key registered", {{"owner", caller->owner}});
  httpserver::WriteJson(w, 200, DeviceJson(row));
}

void Notify::HandleSeen(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto caller = CallerOf(w, r);
  if (!caller) return;
  std::optional<int64_t> at;
  if (!OptionalMember(w, r, "at_ms", at)) return;
  const int64_t now = clock_.NowMs();
  if (at && (*at <= 0 || *at > now + kSeenAheadMs)) {
    return httpserver::WriteError(w, 422, "invalid_request", "at_ms must be a time until now");
  }
  auto d = DeviceOf(w, r, *caller);
  if (!d) return;
  try {
    store::SetSeen(*opts_.store, d->device_id, at.value_or(now));
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "notify", e);
  }
  w.WriteHeader(204);
}

void Notify::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/devices/{device_id}/notify-key", this, &Notify::HandleKeyGet);
  b.Bind("PUT", "/v1/devices/{device_id}/notify-key", this, &Notify::HandleKeyPut);
  b.Bind("DELETE", "/v1/devices/{device_id}/notify-key", this, &Notify::HandleKeyDelete);
  b.Bind("POST", "/v1/devices/{device_id}/seen", this, &Notify::HandleSeen);
  b.Bind("PUT", "/v1/cameras/{did}/mute", this, &Notify::HandleMutePut);
  b.Bind("DELETE", "/v1/cameras/{did}/mute", this, &Notify::HandleMuteDelete);
  b.Bind("GET", "/v1/alerts", this, &Notify::HandleAlerts);
  b.Bind("POST", "/v1/alerts/{id}/ack", this, &Notify::HandleAck);
  b.Bind("GET", "/v1/cameras/{did}/locks/{lid}/runs", this, &Notify::HandleLockRuns);
  b.Bind("GET", "/v1/restricted-zones/{rzid}/runs", this, &Notify::HandleZoneRuns);
}

}  // namespace tavrel::worker
