// Notifications: the worker's side of the action executor (mutes,
// recipients, notify devices, keeping events, lock and zone state actions),
// the notify-key, seen, mute, alert and acknowledgement routes, the
// messages phones relay from a notification through the cloud, and the
// once-a-second alert loop.
//
// Who may call: the owner, and shared viewers whose grant holds "notify"
// or "alerts"; nobody else (the admin socket included) reaches a route.
// Relayed messages change nothing unless every check passes, and their
// refusals log a reason only, never the message or signature.
//
// Threads: handlers, hooks and Relay run on any thread. The replay table
// and the sealing key each have a lock of their own. Acknowledgements from
// the app and from relayed messages are serialised by one more lock, held
// across the store and the executor (neither calls back here), so each
// lands once and the incident and the open alert name the same
// acknowledger. Nothing holds a lock across the cloud.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "actions/executor.h"
#include "base/clock.h"
#include "base/json.h"
#include "cloud/relay_host.h"
#include "httpserver/reply.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/store.h"
#include "worker/owner/ownerkey.h"
#include "worker/remote/relay_msg.h"
#include "worker/ruleset/incidents.h"
#include "worker/ruleset/notify_devices.h"
#include "worker/ruleset/notify_seal.h"
#include "worker/shares/grantview.h"

namespace tavrel::worker {

class RouteBindings;

class RuleService;

inline constexpr Sentinel kErrNoSuchAlert{"worker: no such alert"};
inline constexpr int64_t kMaxNotifyDevices = 200;
// Accounts notified of one push.
inline constexpr size_t kMaxRecipients = 50;
// How often the alerts step (AlertTick): escalations are due to the second.
inline constexpr std::chrono::milliseconds kAlertTickEvery{1'000};

struct NotifyOptions {
  store::Store* store = nullptr;
  base::Clock* clock = nullptr;
  std::string worker_id;
  const OwnerKeys* owner = nullptr;
  ViewerContext viewers;
  // The hub's one executor; called only after construction.
  std::function<actions::Executor&()> executor;
  // The linked cloud account; empty while not linked.
  std::function<std::string()> cloud_account;
  std::shared_ptr<Incidents> incidents;  // none: StoreIncidents
  // The run histories' pages; called only after construction.
  std::function<RuleService&()> rules;
  size_t replay_capacity = 4096;
};

// "dev_" and 1 to 64 of [A-Za-z0-9_-]: the cloud's id of a phone.
bool NotifyDeviceIdOK(const std::string& id);

// Reads a body of one optional member (an empty body allowed); false after
// answering the refusal.
template <typename T>
bool OptionalMember(httpserver::ResponseWriter& w, const httpserver::Request& r, std::string_view key,
                    std::optional<T>& out) {
  return httpserver::Decode(
      w, r,
      [&](const json::Json& body) {
        json::ObjectReader reader(body);
        out = reader.Optional<T>(key);
        reader.Finish();
      },
      true);
}

// Who calls a notification route.
struct NotifyCaller {
  bool owner = false;
  std::string account;                     // a shared viewer's
  std::shared_ptr<const GrantView> view;   // a shared viewer's
};

class Notify {
 public:
  explicit Notify(NotifyOptions options);

  // Sets the executor's hooks this side answers: muted, muted_for,
  // recipients, devices, keep and set_state.
  void FillHooks(actions::Hooks& h);
  NotifyDeviceSet& Devices() { return devices_; }
  NotifySealer& Sealer() { return sealer_; }

  // Routes.
  // Binds its routes to b by route key; it must outlive the table.
  void BindRoutes(RouteBindings& b);
  void HandleKeyGet(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleKeyPut(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleKeyDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleSeen(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleMutePut(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleMuteDelete(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleAlerts(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleAck(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleLockRuns(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleZoneRuns(httpserver::ResponseWriter& w, httpserver::Request& r);

  // The relay hook: throws cloud::AccessError for every refusal.
  void Relay(const cloud::RelayMessage& m);

  // Acknowledges an alert; throws kErrNoSuchAlert or the store's errors.
  void AckAlert(const std::string& id, const NotifyCaller& caller, const json::Json& by, const std::string& verdict);
  // Mutes the camera for the caller until now plus minutes; 0 unmutes and
  // answers 0. Throws the store's errors.
  int64_t MuteCamera(const NotifyCaller& caller, const std::string& did, int64_t minutes);
  bool MutedFor(const std::string& account, const std::string& did);
  // Accounts of shared viewers to notify of the camera, at most 50.
  std::vector<std::string> Recipients(const std::string& did);
  // Pins the events and their clips; "evt_test…" and empty ids pass.
  // Throws the first error after trying them all.
  void KeepEvents(const std::vector<std::string>& ids);
  void StateAction(const actions::Run& run, const rules::Action& action);

  // One step of the alerts (escalations, lock incidents), due every
  // kAlertTickEvery on the hub's periodic queue.
  void AlertTick(int64_t now_ms);

 private:
  std::optional<NotifyCaller> CallerOf(httpserver::ResponseWriter& w, const httpserver::Request& r);
  std::optional<store::NotifyDevice> DeviceOf(httpserver::ResponseWriter& w, const httpserver::Request& r,
                                              const NotifyCaller& caller);
  bool CameraFor(httpserver::ResponseWriter& w, const std::string& did, const NotifyCaller& caller);
  bool CameraVisible(const std::string& did, const NotifyCaller& caller);
  json::Json Actor(const httpserver::Request& r, const NotifyCaller& caller);
  // The caller and key a relayed account speaks with; none when no key.
  std::optional<std::pair<NotifyCaller, base::Bytes>> RelayCaller(const std::string& account);
  json::Json DeviceJson(const store::NotifyDevice& d) const;

  NotifyOptions opts_;
  base::Clock& clock_;
  NotifySealer sealer_;
  NotifyDeviceSet devices_;
  ReplayTable nonces_;
  std::mutex ack_mu_;  // serialises AckAlert
};

}  // namespace tavrel::worker
