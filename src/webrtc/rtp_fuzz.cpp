// Fuzz entry point: RTP parsing, header extensions and the talk audio
// depacketizers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "webrtc/opus_packet.h"
#include "webrtc/rtp_audio_depacketizer.h"
#include "webrtc/rtp_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::webrtc;
  std::span<const uint8_t> bytes(data, size);
  auto view = ParseRtp(bytes);
  if (!view) return 0;
  for (int id = 0; id < 16; ++id) (void)view->Extension(static_cast<uint8_t>(id));
  (void)OpusSamples(view->payload);
  AudioDepacketizer opus(AudioCodec::kOpus, view->payload_type);
  AudioDepacketizer pcma(AudioCodec::kPcma, view->payload_type);
  (void)opus.Push(*view);
  (void)pcma.Push(*view);
  return 0;
}
