// Audio frames out of the RTP a viewer sends (talk): Opus (RFC 7587) and
// G.711 PCMA/PCMU (RFC 3551). Talk audio is played as it comes, so the
// depacketizer drops duplicates and late packets instead of buffering.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "webrtc/rtp_packet.h"

namespace tavrel::webrtc {

enum class AudioCodec { kOpus, kPcma, kPcmu };

struct AudioFrame {
  std::span<const uint8_t> payload;  // one Opus packet, or G.711 samples
  uint32_t timestamp = 0;
  uint32_t samples = 0;  // duration in clock-rate units
  uint16_t lost = 0;     // packets missing right before this one
};

// One per incoming stream; not thread-safe.
class AudioDepacketizer {
 public:
  AudioDepacketizer(AudioCodec codec, uint8_t payload_type);

  // The frame `packet` carries. Nothing for another payload type, an empty
  // or malformed payload, a duplicate, or a packet older than the last one
  // delivered. A new SSRC starts the stream over.
  std::optional<AudioFrame> Push(const RtpView& packet);

 private:
  AudioCodec codec_;
  uint8_t payload_type_;
  bool started_ = false;
  uint32_t ssrc_ = 0;
  uint16_t last_seq_ = 0;
};

}  // namespace tavrel::webrtc
