// A track the hub sends: one codec's media written by its producer (a
// camera stream, the mosaic encoder, camera sound) and sent on the
// transceiver it was added to, once negotiation lets that transceiver send.
//
// Writes never block and never throw; they return false when nothing went
// out (not negotiated to send yet, removed, or the transport refused). One
// track lock serialises writes: it is held while the packets are built and
// handed to the transport, never while anything calls back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "webrtc/g711_packetizer.h"
#include "webrtc/rtp_codec.h"
#include "webrtc/rtp_nal_packetizer.h"
#include "webrtc/rtp_packet.h"
#include "webrtc/rtp_stream_sender.h"

namespace tavrel::webrtc {

class LocalTrack {
 public:
  // `codec` picks which offered payload type the track sends and how
  // WriteFrame packetizes; `id` and `stream_id` go into the answer's msid.
  LocalTrack(RtpCodec codec, std::string id, std::string stream_id);
  // A video track whose codec waits for its source (a camera bound after
  // the answer went out): the answer accepts every offered payload type
  // SendableVideo allows, and Choose picks one once the source is known.
  static std::shared_ptr<LocalTrack> VideoChosenAtBind(std::string id, std::string stream_id);

  // The fixed codec; for a track chosen at bind, an H.264 stand-in.
  const RtpCodec& codec() const { return codec_; }
  bool chosen_at_bind() const { return chosen_at_bind_; }
  // Whether the track may go out as the offered codec.
  bool CanSend(const RtpCodec& offered) const;
  // For a track chosen at bind: picks among the payload types the answer
  // accepted the best SourceFit for `source` (its name, and for H.264 a
  // profile-level-id in its fmtp) and packetizes for it from now on. False
  // when none carries that codec or nothing is negotiated yet; the track
  // then sends nothing until a later Choose succeeds. A fixed track answers
  // whether its own codec fits.
  bool Choose(const RtpCodec& source);
  MediaKind kind() const { return codec_.kind(); }
  const std::string& id() const { return id_; }
  const std::string& stream_id() const { return stream_id_; }

  // One RTP packet made elsewhere: its payload, timestamp and marker go out
  // with the negotiated payload type, our SSRC and sequence numbers.
  bool WriteRtp(const RtpView& packet);
  bool WriteRtp(std::span<const uint8_t> packet);
  // One frame packetized for the codec: an H.264 or H.265 access unit in
  // Annex B form (payloads of at most 1200 bytes), one Opus packet, or
  // G.711 samples (regrouped into 1024-byte payloads stamped by their own
  // sample count, so `timestamp` is not used for them).
  bool WriteFrame(std::span<const uint8_t> frame, uint32_t timestamp);
  // A frame packetized once for every viewer of its source (payloads of the
  // codec Choose picked, at most 1200 bytes each); the last gets the marker.
  // With `owner`, which keeps the payloads alive and unchanged, the NACK
  // history refers to them instead of copying.
  bool WritePayloads(std::span<const std::vector<uint8_t>> payloads, uint32_t timestamp,
                     std::shared_ptr<const void> owner = nullptr);

  // Whether a negotiated stream carries the track now.
  bool sending() const;
  // Whether negotiation gave the track a stream (a track chosen at bind
  // may still wait for Choose).
  bool bound() const;

 private:
  friend class PeerConnection;
  friend struct LocalTrackTesting;  // binds a sender of its own
  // Called by the peer connection as negotiation starts or stops sending;
  // nullptr stops. `accepted` lists what the answer took that the track may
  // send, the sender's own payload type first.
  void Bind(std::shared_ptr<RtpStreamSender> sender, std::vector<OfferedCodec> accepted = {});
  LocalTrack(RtpCodec codec, std::string id, std::string stream_id, bool chosen_at_bind);
  void PacketizeLocked(const RtpCodec& codec);

  const RtpCodec codec_;
  const bool chosen_at_bind_ = false;
  const std::string id_;
  const std::string stream_id_;

  mutable std::mutex mu_;  // guards the fields below and serialises writes
  std::shared_ptr<RtpStreamSender> sender_;
  std::vector<OfferedCodec> accepted_;
  std::optional<RtpCodec> source_;  // what Choose was last asked for
  bool chosen_ = false;             // a payload type of accepted_ carries source_
  std::optional<NalPacketizer> nal_;
  G711Packetizer g711_;
};

}  // namespace tavrel::webrtc
