// The hub's WebRTC engine, one per running worker: it owns the media port
// every session shares and turns a viewer's offer plus its track requests
// into an RtcSession whose video tracks are fed from shared camera streams.
// It keeps no list of sessions (their holders do), except those opened by
// Exchange, which nobody holds: Close ends them with "shutdown".
//
// Thread-safety: every method may be called from any thread. Set the hooks
// before sessions open; a session copies them when it opens.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "live/rtc_core.h"
#include "live/rtc_session.h"
#include "webrtc/dtls_certificate.h"
#include "webrtc/transport_address.h"

namespace tavrel::live {

struct RtcOptions {
  // The media listen address; without a port one free port is picked at
  // start (and logged).
  std::string listen = ":8555";
  // ICE server URLs for sessions that bring none of their own.
  std::vector<std::string> ice_servers;
  base::Clock* clock = nullptr;  // the system clock when null
  // The ICE and DTLS timers' clock when it must differ from `clock` (tests
  // that script connection states on `clock` alone); `clock` when null.
  base::Clock* port_clock = nullptr;
  // Local addresses served (tests); the machine's interfaces when empty.
  std::function<std::vector<webrtc::TransportAddress>()> addresses;
  std::shared_ptr<const webrtc::DtlsCertificate> certificate;  // generated when null
};

class RtcEngine {
 public:
  static constexpr size_t kMaxTracks = 16;

  // Opens the media port (the worker does not start when this throws).
  explicit RtcEngine(RtcOptions options);
  ~RtcEngine();
  RtcEngine(const RtcEngine&) = delete;
  RtcEngine& operator=(const RtcEngine&) = delete;

  // Answers at once (after at most 1.5 s of gathering); cameras are pointed
  // on tasks of their own. Throws BadRequest (kErrBadRequest) for a bad
  // offer or bad track requests, the stack's error when the connection or
  // answer cannot be made, or the fixed stream's attach error.
  std::shared_ptr<RtcSession> OpenSession(std::string_view offer, SessionOptions options);
  // A session showing one stream on every video m-line; its answer.
  std::string Exchange(std::shared_ptr<Stream> stream, std::string_view offer);

  // The "api" channels' server and the resolver of "playback:" ids; a
  // session without them closes those channels.
  void SetAPI(ApiHook hook);
  void SetPlayback(PlaybackHook hook);
  // Port-mapped public addresses for later answers (the worker's port
  // mapping sets it).
  void SetPublicCandidates(PublicCandidatesFn fn);
  // The analysis degrade level that caps the mosaics' frame rate (0
  // normal, higher more degraded); mosaics made later copy it.
  void SetLoad(std::function<int()> load) { core_->mosaics.SetLoad(std::move(load)); }
  // Starts the ffmpeg search and the encoder probe on a thread of its own
  // (not the session pool, whose threads would then stay), so that the
  // mosaic is ready by the first viewer's hello. At most once; Close waits
  // for it.
  void ProbeMosaic();
  // Local addresses that have a media socket now.
  std::vector<webrtc::TransportAddress> MediaAddrs() const;
  uint16_t media_port() const;
  // The live state hub its sessions' "state" channels are registered with.
  Hub& hub() { return core_->hub; }
  // The last 32 finished slot starts, oldest first.
  std::vector<SlotStart> SlotStarts() const { return core_->starts.List(); }

  // Ends Exchange sessions, then joins the executors. Idempotent.
  void Close();

 private:
  const std::shared_ptr<RtcCore> core_;
  std::vector<webrtc::IceServer> ice_servers_;

  mutable std::mutex mu_;  // guards the fields below
  PublicCandidatesFn public_;
  ApiHook api_;
  PlaybackHook playback_;
  std::vector<std::weak_ptr<RtcSession>> exchanges_;
  bool closed_ = false;
  std::thread probe_;  // the mosaic's encoder probe, joined by Close
};

}  // namespace tavrel::live
