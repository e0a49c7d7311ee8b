#include "live/audio_tap.h"

#include <cctype>

namespace tavrel::live {
namespace {

std::vector<Media> TapMedias() {
  Media m{"audio", Direction::kSendOnly, {}};
  for (const char* name : {"PCMA", "PCMU", "OPUS", "L16", "PCML", "MPEG4-GENERIC", "ELD", "G722"})
    m.codecs.push_back(live::Codec::Named(name));
  return {m};
}

}  // namespace

AudioTap::AudioTap(std::function<void(const AudioPacket&)> on_audio, base::Clock& clock)
    : ConnectionBase("audio", TapMedias()), on_audio_(std::move(on_audio)), clock_(clock) {}

std::shared_ptr<AudioTap> NewAudioTap(std::function<void(const AudioPacket&)> on_audio) {
  return std::make_shared<AudioTap>(std::move(on_audio));
}

void AudioTap::AddTrack(const Media& media, const live::Codec&, const std::shared_ptr<Receiver>& receiver) {
  const live::Codec& c = receiver->codec();
  AudioCodec bound{c.name, c.clock_rate, c.channels};
  for (char& ch : bound.name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  {
    std::lock_guard lock(mu_);
    codec_ = bound;
  }
  auto sender = Sender::Start(media, c, [self = shared_from_this(), bound](const Packet& p) {
    if (p.payload.empty()) return;
    self->CountSent(p.payload.size());
    self->on_audio_(AudioPacket{bound.name, bound.clock_rate, bound.channels, p.payload, self->clock_.NowMs()});
  });
  receiver->AddChild(sender);
  AddSender(std::move(sender));
}

void AudioTap::Stop() {
  stopped_.Fire();
  StopSenders();
}

AudioCodec AudioTap::Codec() const {
  std::lock_guard lock(mu_);
  return codec_;
}

}  // namespace tavrel::live
