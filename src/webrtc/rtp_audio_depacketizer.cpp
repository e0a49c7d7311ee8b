#include "webrtc/rtp_audio_depacketizer.h"

#include "webrtc/opus_packet.h"
#include "webrtc/rtp_bytes.h"

namespace tavrel::webrtc {

AudioDepacketizer::AudioDepacketizer(AudioCodec codec, uint8_t payload_type)
    : codec_(codec), payload_type_(payload_type) {}

std::optional<AudioFrame> AudioDepacketizer::Push(const RtpView& packet) {
  if (packet.payload_type != payload_type_ || packet.payload.empty()) return std::nullopt;
  uint32_t samples;
  if (codec_ == AudioCodec::kOpus) {
    auto n = OpusSamples(packet.payload);
    if (!n) return std::nullopt;
    samples = *n;
  } else {
    samples = static_cast<uint32_t>(packet.payload.size());
  }
  uint16_t lost = 0;
  if (started_ && packet.ssrc == ssrc_) {
    if (!SeqNewer(packet.sequence, last_seq_)) return std::nullopt;
    lost = static_cast<uint16_t>(packet.sequence - last_seq_ - 1);
  }
  started_ = true;
  ssrc_ = packet.ssrc;
  last_seq_ = packet.sequence;
  return AudioFrame{packet.payload, packet.timestamp, samples, lost};
}

}  // namespace tavrel::webrtc
