#include "webrtc/local_track.h"

#include "base/text.h"
#include "webrtc/h264_packetizer.h"
#include "webrtc/h265_packetizer.h"

namespace tavrel::webrtc {
namespace {

bool NameIs(const RtpCodec& codec, const char* name) { return base::EqualFold(codec.name(), name); }

}  // namespace

LocalTrack::LocalTrack(RtpCodec codec, std::string id, std::string stream_id)
    : LocalTrack(std::move(codec), std::move(id), std::move(stream_id), false) {}

LocalTrack::LocalTrack(RtpCodec codec, std::string id, std::string stream_id, bool chosen_at_bind)
    : codec_(std::move(codec)), chosen_at_bind_(chosen_at_bind), id_(std::move(id)), stream_id_(std::move(stream_id)) {
  PacketizeLocked(codec_);
}

std::shared_ptr<LocalTrack> LocalTrack::VideoChosenAtBind(std::string id, std::string stream_id) {
  return std::shared_ptr<LocalTrack>(new LocalTrack(H264Codec(), std::move(id), std::move(stream_id), true));
}

void LocalTrack::PacketizeLocked(const RtpCodec& codec) {
  nal_.reset();
  if (NameIs(codec, "H264")) nal_.emplace(NewH264Packetizer());
  if (NameIs(codec, "H265")) nal_.emplace(NewH265Packetizer());
}

bool LocalTrack::CanSend(const RtpCodec& offered) const {
  return chosen_at_bind_ ? SendableVideo(offered) : codec_.Matches(offered);
}

void LocalTrack::Bind(std::shared_ptr<RtpStreamSender> sender, std::vector<OfferedCodec> accepted) {
  std::optional<RtpCodec> source;
  {
    std::lock_guard lock(mu_);
    sender_ = std::move(sender);
    accepted_ = std::move(accepted);
    chosen_ = false;
    source = source_;
  }
  // A renegotiation keeps what the source already asked for.
  if (source && chosen_at_bind_) Choose(*source);
}

bool LocalTrack::Choose(const RtpCodec& source) {
  std::lock_guard lock(mu_);
  if (!chosen_at_bind_) return SourceFit(source, codec_) >= 0;
  source_ = source;
  chosen_ = false;
  const OfferedCodec* best = nullptr;
  int best_fit = -1;
  for (const auto& c : accepted_) {
    int fit = SourceFit(source, c.codec);
    if (fit > best_fit) {
      best = &c;
      best_fit = fit;
    }
  }
  if (!sender_ || !best) return false;
  sender_->SetPayloadType(best->payload_type);
  PacketizeLocked(best->codec);
  chosen_ = true;
  return true;
}

bool LocalTrack::bound() const {
  std::lock_guard lock(mu_);
  return sender_ != nullptr;
}

bool LocalTrack::sending() const {
  std::lock_guard lock(mu_);
  return sender_ != nullptr && (!chosen_at_bind_ || chosen_);
}

bool LocalTrack::WriteRtp(const RtpView& packet) {
  std::lock_guard lock(mu_);
  return sender_ && (!chosen_at_bind_ || chosen_) && sender_->SendPacket(packet);
}

bool LocalTrack::WriteRtp(std::span<const uint8_t> packet) {
  auto view = ParseRtp(packet);
  return view && WriteRtp(*view);
}

bool LocalTrack::WritePayloads(std::span<const std::vector<uint8_t>> payloads, uint32_t timestamp,
                               std::shared_ptr<const void> owner) {
  std::lock_guard lock(mu_);
  if (!sender_ || payloads.empty() || (chosen_at_bind_ && !chosen_)) return false;
  return sender_->SendPayloads(payloads, timestamp, owner);
}

bool LocalTrack::WriteFrame(std::span<const uint8_t> frame, uint32_t timestamp) {
  std::lock_guard lock(mu_);
  if (!sender_ || frame.empty() || (chosen_at_bind_ && !chosen_)) return false;
  bool ok = true;
  if (nal_) {
    bool any = false;
    nal_->Packetize(frame, [&](std::span<const uint8_t> payload, bool last) {
      any = true;
      ok = sender_->SendPayload(payload, timestamp, last) && ok;
    });
    return ok && any;
  }
  if (NameIs(codec_, "PCMA") || NameIs(codec_, "PCMU")) {
    g711_.Push(frame, [&](std::span<const uint8_t> payload, uint32_t ts) {
      ok = sender_->SendPayload(payload, ts, false) && ok;
    });
    return ok;
  }
  return sender_->SendPayload(frame, timestamp, false);
}

}  // namespace tavrel::webrtc
