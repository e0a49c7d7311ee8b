// The owner service's frame: the pairing protocol's host, the owner change
// and reset, the owner account and its routes.
#include "worker/owner/owner.h"

#include "base/ip.h"
#include "base/log.h"
#include "base/secret_equal.h"
#include "cloud/cloud_link.h"
#include "cloud/identity.h"
#include "httpserver/reply.h"
#include "httpserver/server.h"
#include "pairing/labels.h"
#include "store/notifications.h"
#include "store/sharing.h"
#include "worker/hub/errors.h"
#include "worker/hub/routes.h"
#include "worker/owner/former_owner.h"

namespace tavrel::worker {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::WriteError;

// The pairing protocol's view of the owner service.
class Owner::Host final : public PairHost {
 public:
  explicit Host(Owner& owner) : owner_(owner) {}
  std::string Name() override { return owner_.opts_.name(); }
  bool Paired() override { return owner_.Paired(); }
  std::string CurrentAccount() override { return owner_.CurrentAccount(); }
  bool AdoptOwner(const NewOwner& owner, const std::string& previous) override {
    return owner_.AdoptOwner(owner, previous);
  }
  void SystemEvent(std::string_view kind, std::string_view detail) override { owner_.opts_.system_event(kind, detail); }
  void JournalEntry(std::string_view action, std::string_view via, std::vector<std::string> detail) override {
    owner_.opts_.journal(action, via, std::move(detail));
  }

 private:
  Owner& owner_;
};

PairIdentity MakePairIdentity(const cloud::Identity& identity, const base::Bytes& cert_der,
                              const base::Bytes& cert_hash, const std::string& api_address,
                              const std::string& pair_address) {
  std::string binding(pairing::kTlsBindingLabel);
  binding += base::HexEncode(cert_hash);
  const std::string port = base::SplitHostPort(api_address).value_or(std::pair<std::string, std::string>()).second;
  const auto& key = identity.PublicKey();
  return PairIdentity{
      identity.WorkerId(), base::Bytes(key.begin(), key.end()),   cert_der,
      cert_hash,           identity.Sign(base::AsBytes(binding)), static_cast<uint16_t>(std::stoi(port)),
      pair_address};
}

Owner::Owner(OwnerOptions options)
    : opts_(std::move(options)),
      devices_(std::make_unique<OwnerDeviceList>(*opts_.store)),
      host_(std::make_unique<Host>(*this)) {
  opts_.keys->SetRegistered(devices_.get());
  pairer_ =
      std::make_unique<Pairer>(*opts_.store, *opts_.clock, opts_.pair_limits, opts_.identity, *host_, opts_.console);
}

Owner::~Owner() { opts_.keys->SetRegistered(nullptr); }

void Owner::BindRoutes(RouteBindings& b) {
  b.Bind("GET", "/v1/owner", this, &Owner::HandleOwner);
  b.Bind("PUT", "/v1/owner", this, &Owner::HandleOwnerPut);
  b.Bind("GET", "/v1/owner/account-key", this, &Owner::HandleGetAccountKey);
  b.Bind("PUT", "/v1/owner/account-key", this, &Owner::HandlePutAccountKey);
  b.Bind("DELETE", "/v1/owner/account-key", this, &Owner::HandleDeleteAccountKey);
  b.Bind("POST", "/v1/owner/transfer", this, &Owner::HandleTransferStart);
  b.Bind("DELETE", "/v1/owner/transfer", this, &Owner::HandleTransferCancel);
  b.Bind("GET", "/v1/owner/devices", this, &Owner::HandleOwnerDevices);
  b.Bind("POST", "/v1/owner/devices", this, &Owner::HandleOwnerDeviceAdd);
  b.Bind("DELETE", "/v1/owner/devices/{id}", this, &Owner::HandleOwnerDeviceDelete);
}

std::string Owner::CurrentAccount() {
  if (auto account = opts_.keys->Account(); account && !account->id.empty()) return account->id;
  try {
    if (auto link = cloud::LoadCloudLink(opts_.store->Path("cloud.json"))) return link->account_id;
  } catch (const std::exception&) {
    // An unreadable link names no account.
  }
  return "";
}

bool Owner::AdoptOwner(const NewOwner& owner, const std::string& previous) {
  opts_.keys->PublishDevice(std::make_shared<const base::Bytes>(owner.device_key));
  opts_.close_live("closed");
  const bool same = !previous.empty() && previous == owner.account_id;
  if (owner.transfer) {
    // The former owner's phone is nobody now: every connection ends.
    opts_.close_connections([](const httpserver::ConnectionInfo&) { return true; });
  }
  if (!same && (owner.transfer || !previous.empty())) {
    // Another account's shares, devices and notify devices are not the new
    // owner's.
    try {
      ForgetSharesAndNotifyDevices(*opts_.store);
    } catch (const std::exception& e) {
      log::Error("owner change: shares not cleared", {{"kind", KindOf(e)}});
    }
    opts_.close_shared("");
    ClearDevices();
  }
  // Already stored with the pairing row.
  PublishAccount(owner.account_key.empty()
                     ? nullptr
                     : std::make_shared<const OwnerAccount>(OwnerAccount{owner.account_key, owner.account_id}));
  if (!same) FollowAccount(owner.account_id);
  opts_.owner_changed();
  return same;
}

void Owner::FollowAccount(const std::string& account_id) {
  std::string linked = opts_.linked_account();
  bool running = !linked.empty();
  if (!running) {
    try {
      if (auto link = cloud::LoadCloudLink(opts_.store->Path("cloud.json"))) linked = link->account_id;
    } catch (const std::exception&) {
      // An unreadable link names no account.
    }
  }
  if (!linked.empty() && linked != account_id) {
    // The hub must not stay reachable through the former owner's account.
    try {
      opts_.unlink_cloud();
      log::Info("owner change: unlinked from the previous account");
    } catch (const std::exception& e) {
      log::Error("owner change: cloud link not removed", {{"kind", KindOf(e)}});
    }
  } else if (running) {
    // The new owner's sessions come through a fresh link.
    opts_.restart_host();
  }
}

void Owner::PublishAccount(std::shared_ptr<const OwnerAccount> account, const std::function<void()>& before_close) {
  auto previous = opts_.keys->Account();
  opts_.keys->PublishAccount(account);
  if (before_close) before_close();
  if (previous && !(account && base::SecretEqual(account->key, previous->key))) {
    // The old key's connections end now; the device's stay.
    CloseKey(previous->key);
  }
  if (!account) return;
  // Remote owners whose offer key no longer counts end now.
  opts_.close_viewers([this](const ViewerEntry& e) {
    return e.cloud_owner && (e.offer_key.empty() || opts_.keys->Of(e.offer_key) == Credential::kNone);
  });
}

namespace {

json::Json AccountKeyJson(const OwnerAccount* account) {
  if (account == nullptr) return {{"set", false}, {"account_id", nullptr}, {"account_key", nullptr}};
  return {{"set", true}, {"account_id", account->id}, {"account_key", base::Base64Encode(account->key)}};
}

// Only an owner's key may change the account key (an admin has no key).
bool DeviceOnly(ResponseWriter& w, const Request& r) {
  const Caller* caller = r.Value<Caller>();
  if (caller != nullptr && caller->role == Role::kOwner && caller->credential != Credential::kNone) return true;
  WriteError(w, 403, "forbidden", "only the owner may change the account key");
  return false;
}

}  // namespace

void Owner::HandleGetAccountKey(ResponseWriter& w, Request&) {
  httpserver::WriteJson(w, 200, AccountKeyJson(opts_.keys->Account().get()));
}

void Owner::HandlePutAccountKey(ResponseWriter& w, Request& r) {
  if (!DeviceOnly(w, r)) return;
  base::Bytes key;
  std::string id;
  bool ok = httpserver::Decode(w, r, [&](const json::Json& value) {
    json::ObjectReader o(value);
    if (auto k = o.Raw("account_key")) key = AnyBase64(*k);
    id = o.Optional<std::string>("account_id").value_or("");
    o.Finish();
  });
  if (!ok) return;
  if (!ValidAccountKey(key)) {
    return WriteError(w, 422, "invalid_account_key",
                      "account_key must be an uncompressed P-256 point (65 bytes, base64)");
  }
  if (!ValidAccountId(id)) return WriteError(w, 422, "invalid_request", "account_id is required");
  if (auto device = opts_.keys->Device(); device && base::SecretEqual(key, *device)) {
    return WriteError(w, 422, "invalid_account_key", "the account key cannot be the paired device's key");
  }
  if (const std::string linked = opts_.linked_account(); !linked.empty() && linked != id) {
    return WriteError(w, 409, "account_mismatch", "this mini PC is linked to another account");
  }
  auto account = std::make_shared<const OwnerAccount>(OwnerAccount{std::move(key), id});
  ChangeAccount(w, account, "owner_account_key", [&] {
    httpserver::WriteJson(w, 200, AccountKeyJson(account.get()));
    w.Flush();
  });
}

void Owner::HandleDeleteAccountKey(ResponseWriter& w, Request& r) {
  if (!DeviceOnly(w, r)) return;
  ChangeAccount(w, nullptr, "owner_account_key_removed", [&] {
    w.WriteHeader(204);
    w.Flush();
  });
}

void Owner::ChangeAccount(ResponseWriter& w, std::shared_ptr<const OwnerAccount> account, std::string_view action,
                          const std::function<void()>& reply) {
  try {
    opts_.store->SetMetas(OwnerAccountMeta(account.get()));
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "owner/account-key", e);
  }
  opts_.journal(action, "api", {});
  // Flushed before the old key's connections close: the caller may be one.
  PublishAccount(std::move(account), reply);
}

void Owner::Reset() {
  // The owner account goes with the owner, in the same transaction.
  store::UpdatePairing(
      *opts_.store,
      [](store::Pairing& p) {
        const int64_t last_attempt = p.last_attempt;
        p = store::Pairing{};
        p.last_attempt = last_attempt;
      },
      OwnerAccountMeta(nullptr));
  opts_.keys->PublishDevice(nullptr);
  opts_.keys->PublishAccount(nullptr);
  pairer_->CancelTransfer();
  ClearDevices();
  // The former owner's open connections end at once.
  opts_.close_connections([](const httpserver::ConnectionInfo&) { return true; });
  // The former owner's shares and notify devices are nobody's now.
  ForgetSharesAndNotifyDevices(*opts_.store);
  opts_.close_shared("");
}

std::string Owner::NewCode() {
  // The reset promises a new code; an unpaired row takes one at once.
  std::string code = NewSetupCode(*opts_.store);
  pairer_->ShowCode(code);
  return code;
}

}  // namespace tavrel::worker
