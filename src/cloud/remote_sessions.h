// The sessions of viewers outside the home: every offer the relay link
// carries becomes a WebRTC session opened by the engine, answered with a
// signature of the hub's identity, restarted and ended on the cloud's word,
// and reported with "bye" when it ends on the hub's side.
//
// Admission is the worker's (hooks.authorize); the Access it grants may
// replace the stream source, so every camera an admitted session asks for
// (tracks, retargets, prewarms, frames channels) passes its gate.
//
// Threads: Offer runs on the link's offer lane, Bye and CloseAll on its
// reading task. One lock guards the table and the camera cache; no hook,
// no OpenSession, Restart or CloseFor runs under it, and Bye never waits
// for a session that is still opening (its entry is marked canceled and the
// opening task closes what it opened). The ICE cache has its own lock, held
// across the one fetch a burst of offers shares. Each open session has one
// watcher task, joined by the destructor.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "cloud/cloud.h"
#include "cloud/relay_host.h"
#include "live/rtc_session.h"
#include "live/task_group.h"
#include "provider/provider.h"

namespace tavrel::cloud {

class Identity;

// What the admission hook is asked about.
struct ViewerOffer {
  std::string session;
  std::string sdp;
  std::string account_id;  // the viewer object's, else the message's
  std::string viewer_sig;
  std::string device_id;
  std::string device_name;
};

// What an admitted offer opens with; every member may be empty.
struct Access {
  live::StreamSource source;  // replaces the default source for this session
  std::shared_ptr<const live::ViewFilter> filter;
  std::function<std::function<void()>(const std::string& did)> watch;
  std::shared_ptr<void> tag;
  bool owner = false;  // the owner's own session (the state it is sent)
  // Called with the open session on the offer's task, before the answer.
  std::function<void(const std::shared_ptr<live::RtcSession>&)> opened;
};

struct RemoteSessionHooks {
  // Admits an offer or throws (AccessError to send its own code and
  // message); without it nobody is admitted.
  std::function<Access(const ViewerOffer&)> authorize;
  // The engine's OpenSession.
  std::function<std::shared_ptr<live::RtcSession>(std::string_view offer, live::SessionOptions)> open;
  // The ICE servers of the cloud and how long they may be used.
  std::function<std::pair<std::vector<IceServer>, std::chrono::seconds>()> ice;
  // The default source: the cameras that may be offered (throws
  // live::kErrNotLoggedIn without a Mi Home session) and a camera's stream.
  std::function<std::vector<provider::Camera>()> cameras;
  std::function<std::shared_ptr<live::Stream>(std::string_view quality, const provider::Camera&)> stream;
};

// Sessions open or opening at once.
inline constexpr size_t kMaxRemoteSessions = 32;
// The default source reads the camera list at most this often, unless a
// camera is missing from it.
inline constexpr std::chrono::seconds kRemoteCameraListAge{60};
// ICE servers are kept for half their time to live, at most this long.
inline constexpr std::chrono::seconds kMaxIceCache{300};

class RelaySessions final : public RemoteSessions {
 public:
  RelaySessions(RemoteSessionHooks hooks, std::shared_ptr<const Identity> identity,
                base::Clock& clock = base::SystemClock());
  ~RelaySessions() override;
  RelaySessions(const RelaySessions&) = delete;
  RelaySessions& operator=(const RelaySessions&) = delete;

  void Offer(const RelayRecord& offer, const RelaySend& send, std::stop_token connection) override;
  void Bye(const std::string& session) override;
  void CloseAll(std::string_view reason) override;

  struct Open {
    std::shared_ptr<live::RtcSession> rtc;
    std::string device, account;
  };
  // The open session under a relay session id; nullopt while it is opening
  // or when there is none.
  std::optional<Open> Session(const std::string& id);
  // The stream source of sessions whose Access has none (see the header).
  std::shared_ptr<live::Stream> Source(const std::string& did, const std::string& quality);
  size_t Count();

 private:
  struct Entry;
  void First(const RelayRecord& offer, const RelaySend& send, std::stop_token connection);
  void Restart(const RelayRecord& offer, const RelaySend& send);
  std::shared_ptr<live::RtcSession> OpenFor(const RelayRecord& offer);
  std::vector<webrtc::IceServer> IceServers();
  std::optional<provider::Camera> CameraOf(const std::string& did);
  void Watch(const std::string& id, const std::shared_ptr<Entry>& entry, const RelaySend& send);
  void End(const std::string& id, std::string_view reason);
  RelayRecord Answer(const std::string& id, live::RtcSession& rtc, const std::string& sdp) const;

  const RemoteSessionHooks hooks_;
  const std::shared_ptr<const Identity> identity_;
  base::Clock& clock_;

  std::mutex mu_;  // guards the three below
  std::map<std::string, std::shared_ptr<Entry>> sessions_;
  std::vector<provider::Camera> cameras_;
  int64_t listed_ms_ = 0;

  std::mutex ice_mu_;  // guards the cache below; held across the fetch
  std::vector<webrtc::IceServer> ice_;
  int64_t ice_until_ms_ = 0;

  live::TaskGroup watchers_;  // last: joined before the rest goes
};

// The viewer's device and account of an offer message.
std::pair<std::string, std::string> OfferViewer(const RelayRecord& offer);

}  // namespace tavrel::cloud
