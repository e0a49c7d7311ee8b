// The owner's further devices and the owner transfer: their routes, and the
// clearing an owner change or reset asks for.
#include "worker/owner/owner.h"

#include "base/ids.h"
#include "base/log.h"
#include "base/names.h"
#include "base/secret_equal.h"
#include "base/text.h"
#include "httpserver/lan.h"
#include "httpserver/reply.h"
#include "httpserver/server.h"
#include "pairing/code.h"
#include "pairing/labels.h"
#include "srp/srp.h"
#include "worker/hub/errors.h"

namespace tavrel::worker {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::WriteError;
using json::Json;

constexpr size_t kTransferSaltSize = 32;
// An owner e-mail address is kept below this many bytes.
constexpr size_t kMaxEmailBytes = 255;

// Stored only when it looks like an address; anything else is ignored.
bool UsableEmail(std::string_view email) {
  return !email.empty() && email.size() < kMaxEmailBytes && email.find('@') != std::string_view::npos &&
         email.find_first_of(" \n\r\t") == std::string_view::npos;
}

// The device routes' answer to a failed edit of the list: 409 for a full
// list, 404 for an unknown device, else 500 (an unreadable list is logged:
// it was refused, not overwritten).
void DeviceEditFailed(ResponseWriter& w, const std::exception& e) {
  if (IsSentinel(e, kErrTooManyDevices)) return WriteError(w, 409, "too_many_devices", "remove a device of the owner first");
  if (IsSentinel(e, store::kErrNotFound)) return WriteError(w, 404, "not_found", "no such device");
  if (IsSentinel(e, kErrDevicesUnreadable)) log::Error("owner device list unreadable: not overwritten");
  httpserver::InternalError(w, "owner/devices", e);
}

}  // namespace

void Owner::CloseKey(std::span<const uint8_t> key) {
  opts_.close_connections([&](const httpserver::ConnectionInfo& c) { return base::SecretEqual(c.client_key, key); });
}

void Owner::HandleTransferStart(ResponseWriter& w, Request& r) {
  if (!DecodeNoMembers(w, r, "owner transfer takes no members")) return;
  std::string code;
  OwnerTransfer transfer;
  try {
    code = pairing::NewCode();
    transfer.salt = base::RandomBytes(kTransferSaltSize);
    transfer.verifier = srp::Group::Default().Verifier(pairing::kSrpUser, code, transfer.salt);
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "owner/transfer", e);
    return;
  }
  const auto ttl = opts_.pair_limits.transfer_ttl;
  transfer.expires_ms = opts_.clock->NowMs() + ttl.count();
  const int64_t expires_at = transfer.expires_ms / 1000;
  pairer_->SetTransfer(std::move(transfer));

  const auto [host_port, lan] = httpserver::LanHostPort(static_cast<uint16_t>(opts_.pair_port));
  opts_.journal("owner.transfer_code", "api", {});
  log::Info("owner transfer: a one-time code was issued",
            {{"expires_in", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(ttl).count()) + "s"}});
  // The code goes into this reply and nowhere else.
  const std::string qr = "tavrel://pair?v=1&id=" + opts_.identity.worker_id + "&h=" + host_port + "&c=" + code + "&t=1";
  httpserver::WriteJson(w, 200,
                        {{"code", code},
                         {"qr", qr},
                         {"host_port", host_port},
                         {"lan", lan},
                         {"expires_at", expires_at},
                         {"worker_id", opts_.identity.worker_id},
                         {"name", opts_.name()}});
}

void Owner::HandleTransferCancel(ResponseWriter& w, Request&) {
  if (pairer_->CancelTransfer()) opts_.journal("owner.transfer_cancelled", "api", {});
  w.WriteHeader(204);
}

Json Owner::DevicesJson() {
  store::Pairing row;
  try {
    row = store::GetPairing(*opts_.store);
  } catch (const std::exception&) {
    row.paired = false;
  }
  const bool paired = row.paired && !row.owner_public_key.empty();
  std::vector<OwnerDevice> devices = devices_->Load();
  Json items = Json::array();
  if (paired) {
    items.push_back({{"id", DeviceId(row.owner_public_key)},
                     {"name", row.owner_name},
                     {"paired", true},
                     {"added_ms", row.paired_at * 1000}});
  }
  for (const auto& d : devices) {
    if (paired && base::SecretEqual(d.key, row.owner_public_key)) continue;
    items.push_back({{"id", d.id}, {"name", d.name}, {"paired", false}, {"added_ms", d.added_ms}});
  }
  Json account_id = nullptr, email = nullptr;
  if (paired) {
    if (std::string id = CurrentAccount(); !id.empty()) account_id = id;
    try {
      if (std::string e = opts_.store->Meta(kOwnerEmailMeta); !e.empty()) email = e;
    } catch (const std::exception&) {
      // Shown as unknown.
    }
  }
  return {{"account_id", account_id}, {"account_email", email}, {"items", items}};
}

void Owner::HandleOwnerDevices(ResponseWriter& w, Request&) {
  Json list;
  try {
    list = DevicesJson();
  } catch (const std::exception& e) {
    httpserver::InternalError(w, "owner/devices", e);
    return;
  }
  httpserver::WriteJson(w, 200, list);
}

void Owner::HandleOwnerDeviceAdd(ResponseWriter& w, Request& r) {
  std::string name, email;
  base::Bytes key;
  bool ok = httpserver::Decode(w, r, [&](const Json& value) {
    json::ObjectReader o(value);
    name = o.Optional<std::string>("name").value_or("");
    if (auto k = o.Raw("public_key")) key = AnyBase64(*k);
    email = o.Optional<std::string>("account_email").value_or("");
    o.Finish();
  });
  if (!ok) return;
  name = std::string(base::Trim(name));
  if (!base::ValidUserName(name)) return WriteError(w, 422, "invalid_request", "name must be 1 to 64 characters");
  if (!ValidAccountKey(key)) {
    return WriteError(w, 422, "invalid_key", "public_key must be an uncompressed P-256 point (65 bytes)");
  }
  if (auto account = opts_.keys->Account(); account && base::SecretEqual(key, account->key)) {
    return WriteError(w, 422, "invalid_key", "the device key cannot be the account key");
  }
  if (email = std::string(base::Trim(email)); UsableEmail(email)) {
    try {
      opts_.store->SetMeta(kOwnerEmailMeta, email);
    } catch (const std::exception& e) {
      log::Warn("owner e-mail not stored", {{"kind", KindOf(e)}});
    }
  }
  const std::string id = DeviceId(key);
  if (auto device = opts_.keys->Device(); device && base::SecretEqual(key, *device)) {
    return httpserver::WriteJson(w, 200, {{"id", id}, {"paired", true}});
  }
  try {
    if (devices_->Put(key, name, opts_.clock->NowMs())) opts_.journal("owner.device_added", "api", {name});
  } catch (const std::exception& e) {
    return DeviceEditFailed(w, e);
  }
  httpserver::WriteJson(w, 200, {{"id", id}, {"paired", false}});
}

void Owner::RemoveDevice(std::string_view id, std::string_view via) {
  OwnerDevice removed = devices_->Remove(id);
  // Stored first: a connection closed now cannot come back in.
  CloseKey(removed.key);
  opts_.journal("owner.device_removed", via, {removed.name});
}

void Owner::DeleteDevice(ResponseWriter& w, Request& r, std::string_view via) {
  try {
    RemoveDevice(r.PathValue("id"), via);
  } catch (const std::exception& e) {
    return DeviceEditFailed(w, e);
  }
  w.WriteHeader(204);
}

void Owner::HandleOwnerDeviceDelete(ResponseWriter& w, Request& r) { DeleteDevice(w, r, "api"); }

void Owner::HandleAdminOwnerDeviceDelete(ResponseWriter& w, Request& r) { DeleteDevice(w, r, "admin"); }

void Owner::ClearDevices() {
  std::vector<OwnerDevice> removed;
  try {
    removed = devices_->Clear();
  } catch (const std::exception& e) {
    log::Error("owner devices not cleared", {{"kind", KindOf(e)}});
  }
  for (const auto& d : removed) CloseKey(d.key);
}

}  // namespace tavrel::worker
