// One viewer's WebRTC transport: ICE on the shared media port (plus
// server-reflexive and TURN relay candidates), DTLS over the selected
// path, SRTP/SRTCP keyed from it, and DTLS application data for SCTP —
// everything of a peer connection below the media and data channels.
//
// Open it with the viewer's offer, write the answer with
// AnswerParameters(), then exchange packets. Send functions may be called
// from any thread and never block; they return false when the packet was
// not sent (not connected yet, or protection failed). Close is idempotent.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "webrtc/dtls_transport.h"
#include "webrtc/ice_agent.h"
#include "webrtc/ice_server_url.h"
#include "webrtc/media_port.h"
#include "webrtc/sdp_answer.h"
#include "webrtc/sdp_session.h"
#include "webrtc/sdp_transport.h"
#include "webrtc/srtp_session.h"
#include "webrtc/transport_listener.h"

namespace tavrel::webrtc {

struct TransportOptions {
  std::vector<IceServer> ice_servers;
  // Trust anchors (PEM) for "turns:" servers besides the system's store,
  // for a TURN server with a private CA; empty for none. (The initializer
  // lets callers list ice_servers alone without a missing-field warning.)
  std::string turns_extra_ca_pem = {};
};

class WebRtcTransport final : public MediaPortClient,
                              public std::enable_shared_from_this<WebRtcTransport>,
                              private IceAgent::Listener {
 public:
  // Reads the offer's transport (throws Error kSdpNoIce, kSdpNoFingerprint)
  // and starts gathering. `port` must outlive the transport; the listener is
  // kept alive as long as the transport, since the network thread may be
  // inside a call to it while its owner goes away.
  static std::shared_ptr<WebRtcTransport> Open(MediaPort& port, const SdpSession& offer, TransportOptions options,
                                               std::shared_ptr<TransportListener> listener);
  ~WebRtcTransport() override;

  // Our side for the answer: credentials, fingerprint, DTLS role and the
  // candidates gathered so far.
  AnswerTransport AnswerParameters() const;
  // ICE restart with a new offer of the same DTLS endpoint: new
  // credentials on both sides, DTLS and SRTP kept.
  void Restart(const SdpSession& offer);
  void Close();

  bool SendRtp(std::span<const uint8_t> packet);
  bool SendRtcp(std::span<const uint8_t> packet);
  // SendRtp for several packets, the path read and SRTP locked once per
  // run, each sealed from its parts straight into the port's send batch
  // where it can be; returns how many went out.
  size_t SendRtpRun(std::span<const RtpParts> packets);
  bool SendSctp(std::span<const uint8_t> packet);

  TransportState state() const;
  // "<local type>/<remote type>/<protocol>" of the selected pair, or empty.
  std::string SelectedPath() const;

  // MediaPortClient
  bool Authenticates(const StunMessage& request) override;
  void OnPacket(const IceTuple& tuple, std::span<const uint8_t> packet) override;
  void OnTick(int64_t now_ms) override;

  struct Relay;
  struct Outbox;

 private:
  WebRtcTransport(MediaPort& port, TransportOptions options, TransportListener& listener);
  static std::shared_ptr<WebRtcTransport> Open(MediaPort& port, const SdpSession& offer, TransportOptions options,
                                               TransportListener& listener);

  // IceAgent::Listener, called under mu_.
  void OnIceSend(const IceTuple& tuple, std::span<const uint8_t> packet) override;
  void OnIceState(IceState state) override;
  void OnIceSelected(const IceTuple& tuple) override;

  void StartGathering(const OfferTransport& remote);
  void GatherServerReflexive(const IceServerUrl& url);
  void GatherRelay(const IceServerUrl& url, const IceServer& server);
  void OnServerResponse(const StunMessage& message, const TransportAddress& local);
  // Demultiplexes one packet (RFC 7983) under mu_.
  void HandleLocked(const IceTuple& tuple, std::span<const uint8_t> packet, int64_t now_ms);
  void GatherDone();
  // Steps the state from ICE and DTLS and publishes what SendProtected
  // needs; called under mu_ after anything that may change either.
  void UpdateState();
  void StepState();
  // Sends on a path: host paths through the port, relay paths through TURN.
  void SendOn(const IceTuple& tuple, std::span<const uint8_t> packet);
  bool SendProtected(std::span<const uint8_t> packet, bool rtcp);
  // Sends what was collected under mu_, after releasing it; with `events`
  // (network thread, Close) also delivers the listener's calls.
  void Flush(bool events);

  // What the media send path needs, swapped whole under mu_ so that
  // SendRtp and SendRtcp read it without taking mu_; null while the
  // transport cannot send media.
  struct MediaPath {
    std::shared_ptr<SrtpSession> srtp;
    IceTuple path;
  };
  void SendSealed(const MediaPath& media, std::span<const uint8_t> sealed);

  MediaPort& port_;
  TransportOptions options_;
  TransportListener& listener_;
  std::shared_ptr<TransportListener> kept_listener_;

  mutable std::mutex mu_;  // guards everything below
  std::unique_ptr<IceAgent> ice_;
  std::unique_ptr<DtlsTransport> dtls_;
  std::shared_ptr<SrtpSession> srtp_in_;
  std::shared_ptr<SrtpSession> srtp_out_;
  std::optional<IceTuple> dtls_path_;  // where DTLS records go until a pair is selected
  std::vector<IceCandidate> local_candidates_;
  std::vector<std::unique_ptr<Relay>> relays_;
  std::vector<std::pair<StunTransactionId, TransportAddress>> srflx_requests_;
  int64_t srflx_deadline_ms_ = 0;
  int gathering_ = 0;  // STUN and TURN servers still to answer
  TransportState state_ = TransportState::kNew;
  bool closed_ = false;
  std::unique_ptr<Outbox> out_;

  std::atomic<std::shared_ptr<const MediaPath>> media_path_;
};

}  // namespace tavrel::webrtc
