#include "webrtc/transceiver.h"

#include "base/ids.h"

namespace tavrel::webrtc {

std::string_view DirectionName(Direction d) {
  switch (d) {
    case Direction::kSendRecv: return "sendrecv";
    case Direction::kSendOnly: return "sendonly";
    case Direction::kRecvOnly: return "recvonly";
    case Direction::kInactive: return "inactive";
  }
  return "inactive";
}

Direction ReadDirection(const SdpAttributes& attributes) {
  for (Direction d : {Direction::kSendOnly, Direction::kRecvOnly, Direction::kInactive}) {
    if (attributes.Has(DirectionName(d))) return d;
  }
  return Direction::kSendRecv;
}

Direction MakeDirection(bool send, bool receive) {
  if (send) return receive ? Direction::kSendRecv : Direction::kSendOnly;
  return receive ? Direction::kRecvOnly : Direction::kInactive;
}

std::optional<RtpCodec> RemoteTrack::Codec(uint8_t payload_type) const {
  std::lock_guard lock(mu_);
  for (const auto& c : codecs_) {
    if (c.payload_type == payload_type) return c.codec;
  }
  return std::nullopt;
}

void RemoteTrack::OnRtp(std::function<void(const RtpView&)> handler) {
  std::lock_guard lock(mu_);
  on_rtp_ = std::move(handler);
}

void RemoteTrack::OnEnded(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  on_ended_ = std::move(handler);
}

void RemoteTrack::SetCodecs(std::vector<OfferedCodec> codecs) {
  std::lock_guard lock(mu_);
  codecs_ = std::move(codecs);
}

void RemoteTrack::Deliver(const RtpView& packet) {
  std::function<void(const RtpView&)> h;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    h = on_rtp_;
  }
  if (h) h(packet);
}

void RemoteTrack::End() {
  std::function<void()> h;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    h = std::move(on_ended_);
    on_rtp_ = nullptr;
  }
  if (h) h();
}

uint32_t Transceiver::NewSsrc() {
  uint32_t ssrc = 0;
  while (ssrc == 0) base::RandomBytes(reinterpret_cast<uint8_t*>(&ssrc), sizeof(ssrc));
  return ssrc;
}

std::string Transceiver::mid() const {
  std::lock_guard lock(mu_);
  return mid_;
}

Direction Transceiver::direction() const {
  std::lock_guard lock(mu_);
  return direction_;
}

void Transceiver::SetDirection(Direction d) {
  std::lock_guard lock(mu_);
  direction_ = d;
}

std::optional<Direction> Transceiver::current_direction() const {
  std::lock_guard lock(mu_);
  return current_;
}

void Transceiver::SetCodecPreferences(std::vector<RtpCodec> codecs) {
  for (const auto& c : codecs) {
    if (c.kind() != kind_) throw Error::Detailed(kCodecKind, ": " + c.mime);
  }
  std::lock_guard lock(mu_);
  preferences_ = std::move(codecs);
}

std::shared_ptr<LocalTrack> Transceiver::track() const {
  std::lock_guard lock(mu_);
  return track_;
}

std::optional<OfferedCodec> Transceiver::send_codec() const {
  std::lock_guard lock(mu_);
  if (!sender_) return std::nullopt;
  return send_codec_;
}

uint8_t Transceiver::abs_send_time_id() const {
  std::lock_guard lock(mu_);
  return abs_send_time_id_;
}

void Transceiver::OnFeedback(FeedbackHandler handler) {
  std::lock_guard lock(mu_);
  on_feedback_ = std::move(handler);
}

std::optional<RtpSenderStats> Transceiver::sender_stats() const {
  std::shared_ptr<RtpStreamSender> sender;
  {
    std::lock_guard lock(mu_);
    sender = sender_;
  }
  if (!sender) return std::nullopt;
  return sender->stats();
}

std::shared_ptr<RemoteTrack> Transceiver::remote_track() const {
  std::lock_guard lock(mu_);
  return remote_;
}

void Transceiver::DeliverFeedback(const SenderFeedback& feedback) {
  FeedbackHandler h;
  {
    std::lock_guard lock(mu_);
    h = on_feedback_;
  }
  if (h) h(feedback);
}

}  // namespace tavrel::webrtc
