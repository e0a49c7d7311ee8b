// One audio or video m-line of a peer connection as the hub sees it: its
// mid, kind, the direction the hub wants and the one negotiated, the codec
// preferences, the sender (a LocalTrack once one is added) and the track
// the viewer sends, if any.
//
// Thread-safety: every method may be called from any thread. Handlers run
// on the media port's network thread with no lock held.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/local_track.h"
#include "webrtc/rtp_codec.h"
#include "webrtc/rtp_session.h"
#include "webrtc/sdp_session.h"

namespace tavrel::webrtc {

inline constexpr tavrel::Sentinel kCodecKind{"tavrel: codec of another media kind"};

enum class Direction { kSendRecv, kSendOnly, kRecvOnly, kInactive };
std::string_view DirectionName(Direction d);  // "sendrecv", ...
// The direction attribute of an m-line ("sendrecv" when none is written).
Direction ReadDirection(const SdpAttributes& attributes);
inline bool Sends(Direction d) { return d == Direction::kSendRecv || d == Direction::kSendOnly; }
inline bool Receives(Direction d) { return d == Direction::kSendRecv || d == Direction::kRecvOnly; }
Direction MakeDirection(bool send, bool receive);

// The media the viewer sends on one transceiver.
class RemoteTrack {
 public:
  RemoteTrack(MediaKind kind, std::string mid) : kind_(kind), mid_(std::move(mid)) {}

  MediaKind kind() const { return kind_; }
  const std::string& mid() const { return mid_; }
  // The negotiated codec of a payload type the track may carry.
  std::optional<RtpCodec> Codec(uint8_t payload_type) const;

  // Every decrypted packet, on the network thread. Install it inside the
  // peer connection's track handler to see the first packet too.
  void OnRtp(std::function<void(const RtpView&)> handler);
  // The track ended (its m-line stopped receiving, or the connection closed).
  void OnEnded(std::function<void()> handler);

 private:
  friend class PeerConnection;
  void SetCodecs(std::vector<OfferedCodec> codecs);
  void Deliver(const RtpView& packet);
  void End();

  const MediaKind kind_;
  const std::string mid_;
  mutable std::mutex mu_;
  std::vector<OfferedCodec> codecs_;
  std::function<void(const RtpView&)> on_rtp_;
  std::function<void()> on_ended_;
  bool ended_ = false;
};

class Transceiver {
 public:
  Transceiver(MediaKind kind, Direction direction) : kind_(kind), direction_(direction) {}

  MediaKind kind() const { return kind_; }
  // Empty until an offered m-line is associated with the transceiver.
  std::string mid() const;
  // What the hub wants; the answer also needs the viewer's side and a track.
  Direction direction() const;
  void SetDirection(Direction d);
  // As last negotiated; nothing before the first answer.
  std::optional<Direction> current_direction() const;

  // The codecs the next answer may choose from, in order of preference;
  // empty restores the connection's defaults. Throws Error(kCodecKind)
  // when a codec is of another kind.
  void SetCodecPreferences(std::vector<RtpCodec> codecs);

  std::shared_ptr<LocalTrack> track() const;
  uint32_t ssrc() const { return ssrc_; }
  // The payload type and codec the track is sent with; nothing while the
  // transceiver does not send.
  std::optional<OfferedCodec> send_codec() const;
  // The id of the abs-send-time header extension on what we send, 0 when
  // not negotiated.
  uint8_t abs_send_time_id() const;
  // RTCP about what this transceiver sends: PLI, FIR, REMB, report blocks
  // and NACKs (already answered from the retransmission history).
  void OnFeedback(FeedbackHandler handler);
  // Figures of the sent stream; nothing while it does not send.
  std::optional<RtpSenderStats> sender_stats() const;

  // What the viewer sends on it, once negotiated.
  std::shared_ptr<RemoteTrack> remote_track() const;

 private:
  friend class PeerConnection;
  void DeliverFeedback(const SenderFeedback& feedback);

  const MediaKind kind_;
  const uint32_t ssrc_ = NewSsrc();
  static uint32_t NewSsrc();

  mutable std::mutex mu_;  // guards the fields below; taken after the peer connection's
  std::string mid_;
  Direction direction_;
  std::optional<Direction> current_;
  std::vector<RtpCodec> preferences_;
  std::shared_ptr<LocalTrack> track_;
  std::shared_ptr<RtpStreamSender> sender_;
  std::optional<OfferedCodec> send_codec_;
  std::vector<OfferedCodec> sendable_;
  uint8_t abs_send_time_id_ = 0;
  std::shared_ptr<RemoteTrack> remote_;
  FeedbackHandler on_feedback_;
  bool added_locally_ = false;  // made by AddTrack/AddTransceiver, not by an offer
};

}  // namespace tavrel::webrtc
