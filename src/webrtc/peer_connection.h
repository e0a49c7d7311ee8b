// One viewer's peer connection on the hub, always the answering side: the
// viewer offers, the hub answers (RFC 8829). It ties the transport (ICE,
// DTLS, SRTP on the media port), the RTP session with its senders and
// received tracks, and the SCTP data channels the viewer opens.
//
//   auto pc = PeerConnection::Create(port, options);
//   pc->OnDataChannel(...);                 // handlers first
//   pc->SetRemoteDescription(offer);        // opens the transport
//   for (auto& t : pc->Transceivers()) ...  // one per audio/video m-line
//   pc->AddTrack(track);                    // lands on a free transceiver
//   pc->CreateAnswer(); pc->SetLocalDescription();
//   pc->LocalDescription();                 // with the candidates so far
//
// A later offer renegotiates the live connection: added m-lines get new
// transceivers, and new ICE credentials restart ICE while DTLS, SRTP and
// SCTP carry on.
//
// Thread-safety: every method may be called from any thread. Handlers run
// on the media port's network thread (data-channel events on the SCTP
// dispatch, which also runs there), one at a time, never under a lock of
// the connection, so they may call back into it. Install them before
// SetRemoteDescription. Close() or the destructor ends everything.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "webrtc/data_channel.h"
#include "webrtc/ice_candidate.h"
#include "webrtc/ice_server_url.h"
#include "webrtc/local_track.h"
#include "webrtc/media_negotiation.h"
#include "webrtc/media_port.h"
#include "webrtc/rtp_codec.h"
#include "webrtc/rtp_output.h"
#include "webrtc/sctp_transport.h"
#include "webrtc/sdp_session.h"
#include "webrtc/transceiver.h"
#include "webrtc/transport_listener.h"

namespace tavrel::webrtc {

inline constexpr tavrel::Sentinel kOfferRejected{"tavrel: offer rejected"};
inline constexpr tavrel::Sentinel kNoRemoteOffer{"tavrel: no remote offer to answer"};
inline constexpr tavrel::Sentinel kConnectionClosed{"tavrel: peer connection closed"};

class WebRtcTransport;
class RtpSession;

struct PeerConnectionOptions {
  std::vector<IceServer> ice_servers;
  std::vector<RtpCodec> codecs = DefaultCodecs();  // what answers may accept
  std::string cname;                               // random when empty
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection>, private RtpOutput {
 public:
  using StateHandler = std::function<void(TransportState)>;
  using CandidateHandler = std::function<void(const IceCandidate&)>;
  using Handler = std::function<void()>;
  using DataChannelHandler = std::function<void(std::shared_ptr<DataChannel>)>;
  using TrackHandler = std::function<void(std::shared_ptr<RemoteTrack>, std::shared_ptr<Transceiver>)>;

  // `port` must outlive the connection.
  static std::shared_ptr<PeerConnection> Create(MediaPort& port, PeerConnectionOptions options = {});
  ~PeerConnection() override;
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  void OnConnectionState(StateHandler h);
  // Each local candidate of the current ICE credentials, once the local
  // description is set (host ones first, then server-reflexive and relay
  // ones as they are found), and after it the end of gathering.
  void OnLocalCandidate(CandidateHandler h);
  void OnGatheringComplete(Handler h);
  // A channel the viewer opened; install its handlers before returning.
  void OnDataChannel(DataChannelHandler h);
  // The first packet of what the viewer sends on a transceiver is about to
  // be delivered; install the track's OnRtp before returning.
  void OnTrack(TrackHandler h);

  // Applies a viewer's offer. Throws Error with the SDP errors of
  // ParseOffer, kSdpNoIce, kSdpNoFingerprint, kOfferRejected (another DTLS
  // endpoint, or m-lines that changed kind or went missing) or
  // kConnectionClosed.
  void SetRemoteDescription(std::string_view offer);
  // The answer to the pending offer; throws Error(kNoRemoteOffer).
  std::string CreateAnswer();
  // Applies the last answer created: senders start or stop, received
  // tracks get their codecs. Throws Error(kNoRemoteOffer).
  void SetLocalDescription();
  // The applied answer with the candidates gathered so far; empty before.
  std::string LocalDescription() const;
  bool GatheringComplete() const;

  std::vector<std::shared_ptr<Transceiver>> Transceivers() const;
  // A transceiver for `track` that no m-line has yet; the next offer's
  // first new m-line of its kind takes it (JSEP §5.10).
  std::shared_ptr<Transceiver> AddTransceiver(std::shared_ptr<LocalTrack> track, Direction direction);
  // Puts the track on the first transceiver of its kind that has no track
  // and may send, or on a new one (AddTransceiver, sendrecv). Callers that
  // need a given mid check the result's mid. Throws Error(kConnectionClosed).
  std::shared_ptr<Transceiver> AddTrack(std::shared_ptr<LocalTrack> track);
  // Stops sending the transceiver's track at once; the next answer says so.
  void RemoveTrack(const std::shared_ptr<Transceiver>& transceiver);

  TransportState state() const;
  // "<local type>/<remote type>/<protocol>" of the selected pair, or empty.
  std::string SelectedPath() const;
  // Nothing until data channels are negotiated.
  std::optional<SctpTransportFigures> SctpFigures() const;

  // Ends the transport, the channels and the received tracks; the state
  // handler sees "closed". Idempotent.
  void Close();

 private:
  struct Sink;
  struct Negotiated;

  PeerConnection(MediaPort& port, PeerConnectionOptions options);

  // RtpOutput
  bool SendRtp(std::span<const uint8_t> packet) override;
  bool SendRtcp(std::span<const uint8_t> packet) override;
  size_t SendRtpRun(std::span<const RtpParts> packets) override;

  // From the transport, on the network thread, no lock held.
  void HandleState(TransportState state);
  void HandleRtp(std::span<const uint8_t> packet);
  void HandleRtcp(std::span<const uint8_t> packet);
  void HandleSctp(std::span<const uint8_t> packet);
  void HandleCandidate(const IceCandidate& candidate);
  void HandleGathered();
  void QueueCandidateLocked(const IceCandidate& candidate);
  // Run a handler from the queue, with no lock held.
  void FireCandidate(const IceCandidate& c);
  void FireGathered();
  void HandleTick(int64_t now_ms);
  void HandleReceived(const RtpView& packet);

  std::shared_ptr<Transceiver> TransceiverFor(const SdpMedia& media, MediaKind kind);
  void StartSctpLocked();
  // Runs the queued events in order, outside the lock.
  void RunQueued();
  std::string WriteLocked(const Negotiated& negotiated) const;
  // Keeps the offer's BUNDLE tag in the answer when it was refused for want
  // of a common codec (see the .cpp).
  void KeepBundleTag(Negotiated& n);
  // Whether the applied answer already found no common codec on the live
  // m-line `mid`, so a renegotiation does not log the refusal again.
  bool RefusedLocked(const std::string& mid) const;

  MediaPort& port_;
  const PeerConnectionOptions options_;
  std::string cname_;
  std::unique_ptr<RtpSession> rtp_;

  // Guards only the transport the send path uses, so sending never waits
  // for negotiation (and a track's lock is never taken inside mu_'s).
  mutable std::mutex send_mu_;
  std::shared_ptr<WebRtcTransport> send_transport_;

  mutable std::mutex mu_;  // guards everything below
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<WebRtcTransport> transport_;
  std::shared_ptr<SctpTransport> sctp_;
  std::vector<std::shared_ptr<Transceiver>> transceivers_;
  std::unique_ptr<Negotiated> pending_;  // offer applied, answer maybe created
  std::unique_ptr<Negotiated> current_;  // the last applied offer and answer
  std::string fingerprints_;             // of the first offer
  std::string remote_ufrag_;
  std::string local_ufrag_;              // of the candidates announced so far
  // The transport's own events can arrive after the local description
  // already announced what they carry: each candidate is announced once.
  std::set<std::string> announced_candidates_;
  // Where incoming RTP goes: by the MID header extension, by SSRC (from
  // the offer's a=ssrc lines or learnt), else by an unambiguous payload type.
  uint8_t mid_extension_ = 0;
  std::map<std::string, std::shared_ptr<Transceiver>> by_mid_;
  std::map<uint32_t, std::shared_ptr<Transceiver>> by_ssrc_;
  std::set<const RemoteTrack*> announced_;  // OnTrack already fired
  std::vector<std::function<void()>> queued_;
  bool data_negotiated_ = false;
  bool described_ = false;  // a local description was set
  bool gathered_ = false;
  bool closed_ = false;
  TransportState state_ = TransportState::kNew;
  int64_t next_report_ms_ = 0;
  uint64_t version_ = 1;
  uint64_t session_id_ = 0;

  StateHandler on_state_;
  CandidateHandler on_candidate_;
  Handler on_gathered_;
  DataChannelHandler on_channel_;
  TrackHandler on_track_;
};

}  // namespace tavrel::webrtc
