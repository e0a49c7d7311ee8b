// The API over a live session's "api" data channel: a phone in a session
// reaches the API listener's route table through request messages on the
// channel. Each channel greets with a challenge (its nonce), lets the
// caller prove an owner key ("auth"), assembles bodies sent in parts or in
// binary frames, runs each request through the same principal and
// route-set step as the listener (a Caller stamped from the channel's role,
// then AdmitCaller) and streams the reply back as JSON messages or binary
// frames, giving way to the session's video.
//
// Roles: "owner" (the session was opened as the owner's, or the caller
// proved the paired device key or the owner account key by signing the
// channel auth label, the worker id and the nonce), "shared" (the
// session is bound to a share grant: every request carries a viewer
// signature) and "viewer" (neither: the viewer and check-in read routes
// only, and only while the key that admitted the session still counts).
//
// Bounds on what a peer can make the hub hold: 5 auth tries per channel;
// 8 bodies in assembly, 8 binary heads and 8 requests served at once; a
// body at most 10 MiB; body bytes held at once within the channel's budget
// and the hub's; 4096 remembered request ids of a shared viewer. A reply
// that finds the channel's queue full for 30 s closes the channel.
//
// Thread-safety: OnOpen, OnMessage and OnClosed come from the data
// channel's dispatch thread; requests are served on tasks of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "httpserver/handler.h"
#include "worker/hub/body_budget.h"
#include "worker/owner/ownerkey.h"
#include "worker/remote/api_request.h"
#include "worker/remote/channel_writer.h"
#include "worker/shares/grantview.h"

namespace tavrel::live {
class RtcSession;
}

namespace tavrel::worker {

// The data channel as the API uses it (webrtc::DataChannel in the hub,
// fakes in tests).
class ApiLink {
 public:
  virtual ~ApiLink() = default;
  virtual bool SendText(std::string_view text) = 0;
  virtual bool SendBinary(std::span<const uint8_t> data) = 0;
  virtual size_t BufferedAmount() const = 0;
  virtual void Close() = 0;
};

// Who the session that carries the channel was opened for.
struct ApiPrincipal {
  std::shared_ptr<const GrantView> view;  // a shared viewer's session
  bool owner = false;                     // opened as the owner's (local routes)
  // The owner key that admitted a cloud-relayed owner session; empty for
  // every other session.
  base::Bytes offer_key;
};

struct ApiChannelLimits {
  size_t auth_tries = 5;
  size_t body_max = 10 << 20;
  size_t channel_budget = 16 << 20;  // body bytes one channel holds at once
  size_t queued_max = 262'144;        // bytes queued on the channel before a reply waits
  base::Millis queue_hold{30'000};    // waiting longer than this closes the channel
  base::Millis video_late{150};       // the session's video delay that large messages yield to
  base::Millis video_yield{250};      // at most this long per message
  // How often a waiting reply looks at the queue again: often enough that
  // the wait, not the network, never sets the pace of a large reply
  // (256 KiB a look).
  base::Millis poll{1};
};

// What every channel of a hub shares; outlives the channels.
struct ApiChannelDeps {
  const httpserver::Handler* mux = nullptr;  // the listener's routes, named "api-channel"
  const OwnerKeys* owner = nullptr;
  std::string worker_id;
  base::Clock* clock = nullptr;
  BodyBudget* hub_budget = nullptr;  // body bytes all channels hold at once
  // Runs a request on a task of its own; the token fires when the hub stops.
  std::function<void(std::function<void(std::stop_token)>)> start;
  ApiChannelLimits limits{};
};

class ApiChannel final : public ReplySink, public std::enable_shared_from_this<ApiChannel> {
 public:
  static constexpr size_t kMaxAtOnce = 8;  // assemblies, binary heads and requests served
  static constexpr size_t kMaxIdLog = 4096;

  // session may be null (tests); the channel then yields to no video.
  static std::shared_ptr<ApiChannel> New(const ApiChannelDeps& deps, std::unique_ptr<ApiLink> link,
                                         ApiPrincipal principal, std::shared_ptr<live::RtcSession> session);

  // The channel opened: sends the challenge.
  void OnOpen();
  void OnMessage(std::span<const uint8_t> data, bool binary);
  // The channel closed: ends the requests' contexts and any wait to send.
  void OnClosed();

  const std::string& nonce() const { return nonce_; }
  // "owner", "shared" or "viewer", as the challenge and auth replies say.
  std::string Role();

  // ReplySink: one message at a time, after room on the channel.
  bool SendJson(std::string message) override;
  bool SendFrame(std::vector<uint8_t> frame) override;

 private:
  ApiChannel(const ApiChannelDeps& deps, std::unique_ptr<ApiLink> link, ApiPrincipal principal,
             std::shared_ptr<live::RtcSession> session);

  void OnText(std::string_view text);
  void OnBinary(std::span<const uint8_t> data);
  void Auth(const ApiRequest& r);
  void OnRequest(ApiRequest r);
  // Adds one part of a body to its assembly; serves the request once the
  // body is whole.
  void Collect(ApiRequest r, base::Bytes part);
  void Admit(ApiRequest r, base::Bytes body, BodyLease lease);
  bool CheckViewer(const ApiRequest& r, std::span<const uint8_t> body);
  void Serve(const ApiRequest& r, const std::string& body, std::stop_token hub_stop);
  // The owner flag, after dropping a proved credential whose key no longer
  // gives it (a replaced account key, an owner reset).
  bool OwnerNow(Credential& cred);
  // Whether a "viewer" channel's session still stands: its admitting key
  // still an owner's, or no account key set when none admitted it.
  bool GuestStands() const;
  void Fail(const std::string& id, int status, std::string_view code, std::string_view message);
  bool Send(std::span<const uint8_t> data, bool binary);
  // Drops the assembly, signature and head of an id; mu_ held.
  void ForgetLocked(const std::string& id);

  const ApiChannelDeps deps_;  // a copy: its pointers outlive the channel
  base::Clock& clock_;
  const std::unique_ptr<ApiLink> link_;
  const std::shared_ptr<const GrantView> view_;
  const base::Bytes offer_key_;
  // Weak: the session owns the data channel, whose handlers own this.
  const std::weak_ptr<live::RtcSession> session_;
  const bool session_owner_;
  const std::string nonce_;
  std::stop_source closed_;  // the channel closed (or was closed for a stuck queue)
  BodyBudget budget_;

  mutable std::mutex auth_mu_;  // guards the auth state below
  size_t auth_tries_ = 0;
  Credential cred_ = Credential::kNone;
  base::Bytes cred_key_;  // the key that proved cred_

  std::mutex send_mu_;  // serialises every outgoing message; guards dead_
  bool dead_ = false;

  std::mutex mu_;  // guards the request state below; never held while sending or serving
  size_t in_flight_ = 0;
  struct Assembly {
    base::Bytes bytes;
    BodyLease lease;
  };
  std::map<std::string, Assembly> partial_;
  std::map<std::string, std::string> sigs_;
  std::map<std::string, ApiRequest> heads_;
  std::unordered_set<std::string> ids_;
  std::deque<std::string> id_log_;
};

}  // namespace tavrel::worker
