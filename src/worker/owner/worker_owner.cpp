// The worker's owner: the pairing protocol's host, the owner change, the
// owner account and its routes.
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
#include "worker/owner/former_owner.h"
#include "worker/worker.h"

namespace tavrel::worker {

using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::WriteError;

class WorkerPairHost : public PairHost {
 public:
  explicit WorkerPairHost(Worker& w) : w_(w) {}
  std::string Name() override { return w_.Name(); }
  bool Paired() override { return w_.Paired(); }
  std::string CurrentAccount() override { return w_.CurrentAccount(); }
  bool AdoptOwner(const NewOwner& owner, const std::string& previous) override {
    return w_.AdoptOwner(owner, previous);
  }
  void SystemEvent(std::string_view kind, std::string_view detail) override { w_.SystemEvent(kind, "", detail); }
  void JournalEntry(std::string_view action, std::string_view via, std::vector<std::string> detail) override {
    w_.JournalEntry(action, "", via, std::move(detail));
  }

 private:
  Worker& w_;
};

std::unique_ptr<PairHost> MakePairHost(Worker& w) { return std::make_unique<WorkerPairHost>(w); }

PairIdentity Worker::MakePairIdentity() const {
  std::string binding(pairing::kTlsBindingLabel);
  binding += base::HexEncode(cert_hash_);
  const std::string port = base::SplitHostPort(api_address_).value_or(std::pair<std::string, std::string>()).second;
  const auto& key = identity_->PublicKey();
  return PairIdentity{WorkerId(),
                      base::Bytes(key.begin(), key.end()),
                      cert_.cert_der,
                      cert_hash_,
                      identity_->Sign(base::AsBytes(binding)),
                      static_cast<uint16_t>(std::stoi(port)),
                      pair_address_};
}

std::string Worker::CurrentAccount() {
  if (auto account = owner_keys_.Account(); account && !account->id.empty()) return account->id;
  try {
    if (auto link = cloud::LoadCloudLink(store_->Path("cloud.json"))) return link->account_id;
  } catch (const std::exception&) {
    // An unreadable link names no account.
  }
  return "";
}

bool Worker::AdoptOwner(const NewOwner& owner, const std::string& previous) {
  owner_keys_.PublishDevice(std::make_shared<const base::Bytes>(owner.device_key));
  CloseLiveSessions("closed");
  const bool same = !previous.empty() && previous == owner.account_id;
  if (owner.transfer) {
    // The former owner's phone is nobody now: every connection ends.
    if (auto server = api_server_) server->CloseConnections([](const httpserver::ConnectionInfo&) { return true; });
  }
  if (!same && (owner.transfer || !previous.empty())) {
    // Another account's shares, devices and notify devices are not the new
    // owner's.
    try {
      ForgetSharesAndNotifyDevices(*store_);
    } catch (const std::exception& e) {
      log::Error("owner change: shares not cleared", {{"kind", KindOf(e)}});
    }
    shared_->CloseShared("");
    ClearOwnerDevices();
  }
  // Already stored with the pairing row.
  PublishOwnerAccount(owner.account_key.empty()
                          ? nullptr
                          : std::make_shared<const OwnerAccount>(OwnerAccount{owner.account_key, owner.account_id}));
  if (!same) FollowOwnerAccount(owner.account_id);
  RefreshMdns();
  return same;
}

void Worker::FollowOwnerAccount(const std::string& account_id) {
  std::string linked = LinkedAccount();
  bool running = !linked.empty();
  if (!running) {
    try {
      if (auto link = cloud::LoadCloudLink(store_->Path("cloud.json"))) linked = link->account_id;
    } catch (const std::exception&) {
      // An unreadable link names no account.
    }
  }
  if (!linked.empty() && linked != account_id) {
    // The hub must not stay reachable through the former owner's account.
    try {
      UnlinkCloud();
      log::Info("owner change: unlinked from the previous account");
    } catch (const std::exception& e) {
      log::Error("owner change: cloud link not removed", {{"kind", KindOf(e)}});
    }
  } else if (running) {
    // The new owner's sessions come through a fresh link.
    RestartHost();
  }
}

void Worker::PublishOwnerAccount(std::shared_ptr<const OwnerAccount> account,
                                 const std::function<void()>& before_close) {
  auto previous = owner_keys_.Account();
  owner_keys_.PublishAccount(account);
  if (before_close) before_close();
  if (previous && !(account && base::SecretEqual(account->key, previous->key))) {
    // The old key's connections end now; the device's stay.
    CloseKey(previous->key);
  }
  if (!account) return;
  // Remote owners whose offer key no longer counts end now.
  registry_->CloseWhere([this](const ViewerEntry& e) {
    return e.cloud_owner && (e.offer_key.empty() || owner_keys_.Of(e.offer_key) == Credential::kNone);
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

void Worker::HandleGetAccountKey(ResponseWriter& w, Request&) {
  httpserver::WriteJson(w, 200, AccountKeyJson(owner_keys_.Account().get()));
}

void Worker::HandlePutAccountKey(ResponseWriter& w, Request& r) {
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
  if (auto device = owner_keys_.Device(); device && base::SecretEqual(key, *device)) {
    return WriteError(w, 422, "invalid_account_key", "the account key cannot be the paired device's key");
  }
  if (const std::string linked = LinkedAccount(); !linked.empty() && linked != id) {
    return WriteError(w, 409, "account_mismatch", "this mini PC is linked to another account");
  }
  auto account = std::make_shared<const OwnerAccount>(OwnerAccount{std::move(key), id});
  ChangeOwnerAccount(w, account, "owner_account_key", [&] {
    httpserver::WriteJson(w, 200, AccountKeyJson(account.get()));
    w.Flush();
  });
}

void Worker::HandleDeleteAccountKey(ResponseWriter& w, Request& r) {
  if (!DeviceOnly(w, r)) return;
  ChangeOwnerAccount(w, nullptr, "owner_account_key_removed", [&] {
    w.WriteHeader(204);
    w.Flush();
  });
}

void Worker::ChangeOwnerAccount(ResponseWriter& w, std::shared_ptr<const OwnerAccount> account,
                                std::string_view action, const std::function<void()>& reply) {
  try {
    store_->SetMetas(OwnerAccountMeta(account.get()));
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "owner/account-key", e);
  }
  JournalEntry(action, "", "api", {});
  // Flushed before the old key's connections close: the caller may be one.
  PublishOwnerAccount(std::move(account), reply);
}

}  // namespace tavrel::worker
