// Fuzz entry point: what the hub reads of an offer's m-lines to answer
// them (codecs, feedback, header extensions, directions).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webrtc/media_negotiation.h"
#include "webrtc/sdp_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::webrtc;
  SdpSession offer;
  try {
    offer = ParseOffer(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const tavrel::Error&) {
    return 0;
  }
  static const LocalTrack video(H264Codec(), "video", "tavrel");
  static const LocalTrack audio(PcmaCodec(), "audio", "talk");
  for (const auto& m : offer.media) {
    for (const auto* track : {&video, &audio}) {
      MediaWish wish{Direction::kSendRecv, {}, DefaultCodecs(), track, 1, "cname"};
      (void)ChooseMedia(m, wish);
    }
    (void)ChooseDataChannels(m);
  }
  return 0;
}
