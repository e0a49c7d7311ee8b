#include "live/talk_line.h"

#include "webrtc/data_channel.h"
#include "webrtc/local_track.h"

namespace tavrel::live {

std::optional<webrtc::RtpCodec> TalkCodec(std::string_view name) {
  if (name == "opus") return webrtc::OpusCodec();  // with "minptime=10;useinbandfec=1"
  if (name == "pcma") return webrtc::PcmaCodec();
  return std::nullopt;
}

Error TalkCodecError(std::string_view name) { return Error::Detailed(kErrTalkCodec, " " + std::string(name)); }

bool TalkLine::WriteRtp(const webrtc::RtpView& packet) const {
  if (dc) {
    if (!dc->IsOpen()) return false;
    // Sound that cannot go now is worth nothing later: skip, never queue.
    if (dc->BufferedAmount() > kMaxTalkBuffered) return true;
    return dc->SendBinary(packet.payload);
  }
  if (track) return track->WriteRtp(packet);
  return true;
}

}  // namespace tavrel::live
