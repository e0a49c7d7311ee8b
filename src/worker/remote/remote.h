// The remote service: the cloud link (linking, unlinking, the relay host
// that runs while linked), the announcement of a hub waiting to be paired,
// the admission of remote owners and shared viewers through the cloud, and
// the sessions' "api" data channels. It binds the cloud-link routes.
//
// It owns the running relay host and the link it serves, the announcer,
// the offers seen, and the "api" channels' route table, body budget and
// request tasks. What it needs of the hub comes in RemoteOptions: the
// store, the clock, the identity, the owner's keys, the engine, the task
// group, the cameras' list and streams, sharing (ShareAccess), the
// notifications' relay hook and the listener's routes. Everything given
// must outlive the service; Close ends what it started.
//
// Threads: any. Its lock guards only the relay host and the link; it is
// never held while calling out (the host's task, the cloud, sharing).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/cloud.h"
#include "cloud/cloud_link.h"
#include "cloud/relay_host.h"
#include "httpserver/handler.h"
#include "httpserver/mux.h"
#include "live/task_group.h"
#include "worker/hub/body_budget.h"
#include "worker/remote/announcer.h"
#include "worker/remote/api_channel.h"
#include "worker/shares/grantview.h"
#include "worker/shares/seen_offers.h"
#include "worker/shares/shares.h"

namespace tavrel::cloud {
class Identity;
class RelaySessions;
struct Access;
struct RelayMessage;
struct ViewerOffer;
}  // namespace tavrel::cloud
namespace tavrel::live {
class RtcEngine;
class RtcSession;
class Stream;
}  // namespace tavrel::live
namespace tavrel::provider {
struct Camera;
}
namespace tavrel::webrtc {
class DataChannel;
}

namespace tavrel::worker {

class OwnerKeys;
class RouteBindings;
class TaskGroup;

struct RemoteOptions {
  store::Store* store = nullptr;  // the link file's folder, seen devices
  base::Clock* clock = nullptr;
  std::shared_ptr<const cloud::Identity> identity;
  const OwnerKeys* owner = nullptr;        // paired while it holds a device key
  ViewerContext viewers;                   // what grant views read
  std::string cloud_url;                   // the serve setting's cloud; empty: none
  bool allow_insecure_cloud = false;       // http:// clouds (tests)
  live::RtcEngine* engine = nullptr;       // opens remote sessions; its "api" hook is set here
  TaskGroup* tasks = nullptr;              // the relay host runs here
  ShareAccess* shares = nullptr;           // the registry, shared viewers' streams and view log, share messages
  int api_port = 0;                        // the API listener's, offered as LAN endpoints
  int pair_port = 0;                       // the pairing listener's, announced
  std::function<std::string()> name;       // the hub's display name
  std::function<bool()> announce_enabled;  // the meta "announce", else the serve setting
  // The enabled cameras with their online flags, and a camera's stream
  // re-checked to be enabled (the relay host's defaults).
  std::function<std::vector<provider::Camera>()> cameras;
  std::function<std::shared_ptr<live::Stream>(std::string_view quality, const provider::Camera& camera)> stream;
  // A relayed notification message of the cloud.
  std::function<void(const cloud::RelayMessage&)> relay;
  // Whether the session is one of the local live sessions.
  std::function<bool(const std::shared_ptr<live::RtcSession>&)> local_session;
  // The API listener's handlers, which the "api" channels serve too.
  std::function<RouteBindings()> bindings;
};

class Remote {
 public:
  // Installs the engine's "api" hook.
  explicit Remote(RemoteOptions options);
  ~Remote();
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  // Binds POST and DELETE /v1/cloud/link; it must outlive the table.
  void BindRoutes(RouteBindings& b);

  // Starts the relay host when a valid link file exists (replacing the
  // one before); StopHost stops it and forgets the link.
  void StartHost();
  void StopHost();
  void RestartHost();
  // The account of the link the relay host serves; empty when none runs.
  std::string LinkedAccount();
  // Whether a relay host runs and is connected to the cloud.
  bool RelayOnline();
  // The relay host's remote sessions; null while no host runs.
  cloud::RelaySessions* RemoteSessions();
  // Tells the cloud the hub goes away; a failure is only logged.
  void UnlinkForReset();
  // Unlinks from the cloud at a reset or an owner change: tells the cloud
  // (a failure is only logged), stops the relay host and removes the link
  // file; throws when the file cannot be removed.
  void UnlinkCloud();
  // The announce loop of a hub waiting to be paired; until stop.
  void AnnounceLoop(std::stop_token stop);
  // Asks for an announcement now (an owner reset, a link, an unlink).
  void AnnounceNow() { announcer_.Now(); }
  // Stops and joins the "api" channels' requests; once the engine delivers
  // no more messages.
  void CloseChannels() { api_tasks_.StopAndJoin(); }

  // The relay host's admission of an offer: the linked account's owner
  // (signed by an owner key) or a shared viewer with a usable grant whose
  // key signed the offer. Throws cloud::AccessError "owner_changed",
  // "account_key_required" or "forbidden".
  cloud::Access Authorize(const cloud::ViewerOffer& offer);
  // The cameras a viewer account may list; nullopt for the linked owner
  // account (the full list).
  std::optional<std::vector<cloud::RelayCamera>> CamerasFor(const std::string& account_id);

  // The principal a session's "api" channel serves under: a local live
  // session's opener, or the remote owner or shared viewer its admission
  // through the cloud found; nullopt for any other session (its opener is
  // unknown, so it gets no API).
  std::optional<ApiPrincipal> ApiPrincipalOf(const std::shared_ptr<live::RtcSession>& session);
  // An "api" channel over link with the hub's routes, keys and bounds.
  std::shared_ptr<ApiChannel> NewApiChannel(std::unique_ptr<ApiLink> link, std::shared_ptr<live::RtcSession> session,
                                            ApiPrincipal principal);

  void HandleCloudLink(httpserver::ResponseWriter& w, httpserver::Request& r);
  void HandleCloudUnlink(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  struct HostRun;
  // Request-body bytes all "api" channels hold at once: a few uploads of
  // the largest size, never one per viewer.
  static constexpr size_t kApiBodiesHeld = 32 << 20;

  bool Paired() const;
  std::shared_ptr<const cloud::Cloud> NewCloud(const std::string& url) const;
  std::vector<cloud::RelayCamera> RelayCameras();
  // After the cloud was told of an unlink: the host stops, announcing
  // may go on.
  void Unlinked();
  bool WaitsToBePaired();
  // The remote owner's offer check: the key that signed it.
  base::Bytes OwnerOffer(int64_t now_ms, const cloud::ViewerOffer& offer);
  std::shared_ptr<const GrantView> ViewerGrant(int64_t now_ms, const cloud::ViewerOffer& offer);
  // Serves a session's "api" data channel for the principal; closes it
  // when the session has none.
  void OnApiChannel(std::shared_ptr<webrtc::DataChannel> dc, std::shared_ptr<live::RtcSession> session);
  const httpserver::Handler& ApiChannelMux();

  RemoteOptions opts_;
  SeenOffers seen_offers_;
  Announcer announcer_{{.clock = opts_.clock, .waiting = [this] { return WaitsToBePaired(); }}};

  std::mutex mu_;  // guards host_ and link_
  std::shared_ptr<HostRun> host_;
  std::optional<cloud::CloudLink> link_;

  // The "api" channels: their route table, made on first use, the
  // request-body bytes they hold at once, and their requests' tasks.
  std::once_flag api_mux_once_;
  std::unique_ptr<httpserver::Mux> api_mux_;
  BodyBudget api_bodies_{kApiBodiesHeld};
  live::TaskGroup api_tasks_;
};

}  // namespace tavrel::worker
