// The relay link: one websocket a linked hub keeps open to its cloud service,
// through which viewers outside the home reach it.
//
// Run keeps the link up until its stop token fires: it connects with the
// identity's signed handshake, answers the cloud's requests, reports the
// hub's addresses, pings every 30 s, drops a link that stays silent for 75 s,
// and reconnects with back-off (1, 2, 4, 8, 16, 30, 30 ... s), at once after a
// wake from sleep. Offers run on one lane of threads and rpc and relay
// requests on another, so slow session openings never hold a request and the
// reading task never waits on either; each lane holds a bounded number of
// messages and answers "busy" past it. A failing hook is logged and the link
// stays up. No hook is called under a lock of the Host.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "cloud/cloud.h"
#include "live/errors.h"
#include "cloud/lan.h"
#include "cloud/relay_message.h"

namespace tavrel::cloud {

// A refusal whose code and message may go to the cloud service as they are.
class AccessError : public Error {
 public:
  AccessError(std::string code, std::string message)
      : Error(code + ": " + message, "cloud.AccessError"), code_(std::move(code)), message_(std::move(message)) {}
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::string code_;
  std::string message_;
};

struct RelayCamera {
  std::string did;
  std::string name;
  std::string model;
  bool online = false;
};

struct RelayMessage {
  std::string account_id;
  std::string device_id;
  std::string msg;
  std::string sig;
};

// Sends one record on the connection it was made for; dropped once that
// connection has ended. Safe to call from any thread.
using RelaySend = std::function<void(const RelayRecord&)>;

// Offers (and restarts) queued or opening at once; one more is answered
// "busy". Matches the limit of remote sessions.
inline constexpr int kMaxQueuedOffers = 32;

// The remote viewer sessions carried by the link. A method that throws is
// logged; the link stays up.
class RemoteSessions {
 public:
  virtual ~RemoteSessions() = default;
  // An offer, or an ICE restart when offer.restart; runs on the offer lane,
  // and never once its connection has ended. connection is stopped when that
  // connection ends, before CloseAll is called for it: enter a new session
  // under the lock CloseAll takes, and only while connection is not stopped,
  // so no session outlives the connection that carried its offer.
  virtual void Offer(const RelayRecord& offer, const RelaySend& send, std::stop_token connection) = 0;
  // The cloud ended a session; runs on the reading task.
  virtual void Bye(const std::string& session) = 0;
  // The connection ended: "cloud_lost", or "shutdown" when the Host stops.
  virtual void CloseAll(std::string_view reason) = 0;
};

struct RelayHooks {
  // The cameras a remote viewer may be offered; throws (live::kErrNotLoggedIn when
  // the hub has no Mi Home session).
  std::function<std::vector<RelayCamera>()> cameras;
  // The cameras a viewer account may see; nullopt when the account is no
  // viewer. Never asked about the link's owner, the only account that sees
  // the full list: any other account gets this list, or none on nullopt.
  std::function<std::optional<std::vector<RelayCamera>>(const std::string& account_id)> cameras_for;
  // A viewer's message from a notification; throws AccessError to refuse.
  std::function<void(const RelayMessage&)> relay;
  // A grant or revocation ("grant" or "revoke", share id, blob), on the
  // reading task; a failure is logged and the link stays up.
  std::function<void(std::string_view kind, std::string_view share_id, std::string_view blob)> grants;
  // The hub's current addresses on the home network; a failure skips one
  // presence report.
  std::function<std::vector<Endpoint>()> local;
  // The current wake-from-sleep signal: a token whose stop is requested when
  // the machine wakes.
  std::function<std::stop_token()> woken;
  RemoteSessions* sessions = nullptr;
};

struct RelayTimings {
  std::chrono::milliseconds ping{30'000};
  std::chrono::milliseconds presence{30'000};
  std::chrono::milliseconds silence{75'000};
  std::chrono::milliseconds write{10'000};
  std::chrono::milliseconds handshake{15'000};
  std::chrono::milliseconds stable{60'000};
};

// The wait before reconnect attempt n (n from 0): 1 s * 2^min(n, 6), at most 30 s.
base::Millis RelayBackoff(int attempt);

class RelayHost {
 public:
  // cloud: the linked service; owner_account_id: the account that owns the
  // hub (from the link file).
  RelayHost(std::shared_ptr<const Cloud> cloud, std::string owner_account_id, RelayHooks hooks,
            base::Clock& clock = base::SystemClock(), RelayTimings timings = {});
  ~RelayHost();
  RelayHost(const RelayHost&) = delete;
  RelayHost& operator=(const RelayHost&) = delete;

  // Keeps the link up until stop is requested.
  void Run(std::stop_token stop);
  // Whether a websocket is open now.
  bool Connected() const { return connected_.load(); }

 public:
  class Connection;

 private:
  friend class Connection;
  // One connection from handshake to its end; returns why it ended.
  std::string Serve(std::stop_token stop, std::stop_token wake);
  void HandleRpc(const RelayRecord& rpc, const std::function<void(const json::Json&)>& reply_with);
  void HandleRelay(const RelayRecord& relay, const std::function<void(const json::Json&)>& reply_with);

  std::shared_ptr<const Cloud> cloud_;
  std::string owner_account_id_;
  RelayHooks hooks_;
  base::Clock& clock_;
  RelayTimings timings_;
  std::atomic<bool> connected_{false};
  struct Lanes;
  std::unique_ptr<Lanes> lanes_;
};

}  // namespace tavrel::cloud
