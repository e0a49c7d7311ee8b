// The owner service: the pairing protocol and its host side, the owner
// change, the owner account key, the owner's further devices, the owner
// transfer and the owner's settings. It binds the owner routes of the API
// listener; the pairing listener serves Pairing().Routes().
//
// It owns the device list (registered with the owner's keys while it
// lives) and the pairer. The owner's keys themselves are the hub's: every
// listener reads them on each handshake and request; this service
// publishes them. What it needs of the other features (closing
// connections, sessions and shared viewers, the cloud link, the mDNS
// record) comes in OwnerOptions as functions; everything given must
// outlive the service.
//
// Threads: any. The pairing host's hooks (AdoptOwner among them) run
// under the pairing lock (pair.h), so the lock order is: the pairing lock,
// then whatever the functions of OwnerOptions take (the live view's lock
// closing live sessions, the viewer registry's, the remote service's, the
// mDNS lock); none of them may take the pairing lock. The service has no
// lock of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "httpserver/handler.h"
#include "worker/owner/owner_devices.h"
#include "worker/owner/ownerkey.h"
#include "worker/owner/pair.h"
#include "worker/shares/viewer_entry.h"

namespace tavrel::cloud {
class Identity;
}
namespace tavrel::httpserver {
struct ConnectionInfo;
}

namespace tavrel::worker {

class RouteBindings;

// What the pairing listener hands out: the identity's key and its
// signature of the TLS binding, the certificate and the listeners' ports.
PairIdentity MakePairIdentity(const cloud::Identity& identity, const base::Bytes& cert_der,
                              const base::Bytes& cert_hash, const std::string& api_address,
                              const std::string& pair_address);

struct OwnerOptions {
  store::Store* store = nullptr;  // the pairing row, the owner metas, the device list
  base::Clock* clock = nullptr;
  OwnerKeys* keys = nullptr;          // the hub's owner keys, published here
  PairLimits pair_limits;             // defaults applied (ApplyDefaults)
  PairIdentity identity;              // MakePairIdentity's
  int pair_port = 0;                  // the pairing listener's port, shown with a transfer code
  PairConsole console;                // where setup codes are shown
  std::function<std::string()> name;  // the hub's display name
  // Appends to the admin journal (level empty); never throws.
  std::function<void(std::string_view action, std::string_view via, std::vector<std::string> detail)> journal;
  // Records a system event without a camera; never throws.
  std::function<void(std::string_view kind, std::string_view detail)> system_event;
  // Closes the API listener's connections the predicate picks (none while
  // no server runs).
  std::function<void(const std::function<bool(const httpserver::ConnectionInfo&)>& pick)> close_connections;
  // Closes every local live session with the reason.
  std::function<void(const std::string& reason)> close_live;
  // Closes the shared viewers' sessions of a grant ("" every grant's).
  std::function<void(std::string_view grant_id)> close_shared;
  // Closes the registered viewers' sessions the predicate selects.
  std::function<size_t(const std::function<bool(const ViewerEntry&)>& select)> close_viewers;
  // The cloud link: the account the running relay host serves (empty when
  // none runs); unlinking (throws when the link file stays); restarting
  // the relay host.
  std::function<std::string()> linked_account;
  std::function<void()> unlink_cloud;
  std::function<void()> restart_host;
  // The owner changed: what the home network is told follows.
  std::function<void()> owner_changed;
};

class Owner {
 public:
  explicit Owner(OwnerOptions options);
  ~Owner();
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // Binds the owner, account-key, transfer and device routes; it must
  // outlive the table.
  void BindRoutes(RouteBindings& b);
  // The pairing protocol (its routes, setup codes, the pending transfer).
  Pairer& Pairing() { return *pairer_; }

  bool Paired() const { return opts_.keys->Device() != nullptr; }
  // The owner account's id, else the cloud link's account, else empty.
  std::string CurrentAccount();
  // The pairing protocol's owner change, after the new owner committed.
  // Whether the account stayed the same.
  bool AdoptOwner(const NewOwner& owner, const std::string& previous_account);

  // Removes the listed device, then closes its connections and journals
  // it with via. Throws store::kErrNotFound or the list's errors.
  void RemoveDevice(std::string_view id, std::string_view via);
  // The owner reset's part: the pairing row unpaired (account with it),
  // no keys, no transfer, no listed devices, every API connection closed,
  // the owner's shares and notify devices forgotten and their viewers
  // closed. Throws the store's error.
  void Reset();
  // A new setup code for an unpaired hub, shown on the console; throws as
  // NewSetupCode (pair.h).
  std::string NewCode();

  void HandleOwner(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleOwnerPut(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleGetAccountKey(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandlePutAccountKey(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleDeleteAccountKey(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleTransferStart(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleTransferCancel(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleOwnerDevices(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleOwnerDeviceAdd(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleOwnerDeviceDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  // DELETE /admin/v1/owner/devices/{id}: the same, journalled as the admin's.
  void HandleAdminOwnerDeviceDelete(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  class Host;

  json::Json SettingsJson();
  void DeleteDevice(httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view via);
  // The device list object; throws the list's errors.
  json::Json DevicesJson();
  // Empties the list and the owner e-mail, then closes the removed
  // devices' connections; a failure is only logged.
  void ClearDevices();
  // Closes the API listener's connections of the client key.
  void CloseKey(std::span<const uint8_t> key);
  // For the account-key routes: stores the owner account (or none: both
  // meta values empty) in one transaction, journals the action, publishes
  // it and sends the reply written by reply before the old key's
  // connections close (the request may have come over one). A store
  // failure answers 500 and publishes nothing.
  void ChangeAccount(httpserver::ResponseWriter& w, std::shared_ptr<const OwnerAccount> account,
                     std::string_view action, const std::function<void()>& reply);
  // Publishes the account, then runs before_close (if any), then closes the
  // old key's connections when it went or changed.
  void PublishAccount(std::shared_ptr<const OwnerAccount> account, const std::function<void()>& before_close = nullptr);
  // After an owner change to another account: a link of an account other
  // than account_id is unlinked; else a running relay host restarts.
  void FollowAccount(const std::string& account_id);

  OwnerOptions opts_;
  std::unique_ptr<OwnerDeviceList> devices_;
  std::unique_ptr<PairHost> host_;
  std::unique_ptr<Pairer> pairer_;
};

}  // namespace tavrel::worker
