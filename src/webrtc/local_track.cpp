#include "webrtc/local_track.h"

#include "base/text.h"
#include "webrtc/h264_packetizer.h"
#include "webrtc/h265_packetizer.h"

namespace tavrel::webrtc {
namespace {

bool NameIs(const RtpCodec& codec, const char* name) { return base::EqualFold(codec.name(), name); }

}  // namespace

LocalTrack::LocalTrack(RtpCodec codec, std::string id, std::string stream_id)
    : codec_(std::move(codec)), id_(std::move(id)), stream_id_(std::move(stream_id)) {
  if (NameIs(codec_, "H264")) nal_.emplace(NewH264Packetizer());
  if (NameIs(codec_, "H265")) nal_.emplace(NewH265Packetizer());
}

void LocalTrack::Bind(std::shared_ptr<RtpStreamSender> sender) {
  std::lock_guard lock(mu_);
  sender_ = std::move(sender);
}

bool LocalTrack::sending() const {
  std::lock_guard lock(mu_);
  return sender_ != nullptr;
}

bool LocalTrack::WriteRtp(const RtpView& packet) {
  std::lock_guard lock(mu_);
  return sender_ && sender_->SendPacket(packet);
}

bool LocalTrack::WriteRtp(std::span<const uint8_t> packet) {
  auto view = ParseRtp(packet);
  return view && WriteRtp(*view);
}

bool LocalTrack::WriteFrame(std::span<const uint8_t> frame, uint32_t timestamp) {
  std::lock_guard lock(mu_);
  if (!sender_ || frame.empty()) return false;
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
