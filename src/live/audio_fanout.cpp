#include "live/audio_fanout.h"

#include <strings.h>

#include "base/log.h"

namespace tavrel::live {

AudioFanout::AudioFanout(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

AudioFanout::~AudioFanout() {
  if (tap_) stream_->RemoveConsumer(tap_);
}

bool AudioFanout::Add(const std::shared_ptr<webrtc::LocalTrack>& track) {
  std::lock_guard attach(attach_mu_);
  if (!tap_) {
    std::weak_ptr<AudioFanout> weak = weak_from_this();
    auto tap = NewAudioTap([weak](const AudioPacket& p) {
      if (auto self = weak.lock()) self->OnAudio(p);
    });
    try {
      stream_->AddConsumer(tap);
    } catch (const Error& e) {
      log::Info("tavrel: camera sound not served", {log::Err(e)});
      return false;
    }
    tap_ = tap;
  }
  std::lock_guard lock(mu_);
  tracks_.push_back(track);
  return true;
}

void AudioFanout::Remove(const std::shared_ptr<webrtc::LocalTrack>& track) {
  std::shared_ptr<AudioTap> tap;
  std::lock_guard attach(attach_mu_);
  {
    std::lock_guard lock(mu_);
    std::erase(tracks_, track);
    if (tracks_.empty()) tap = std::move(tap_);
    if (tap) tap_.reset();
  }
  if (tap) stream_->RemoveConsumer(tap);
}

void AudioFanout::OnAudio(const AudioPacket& packet) {
  std::vector<std::shared_ptr<webrtc::LocalTrack>> tracks;
  {
    std::lock_guard lock(mu_);
    tracks = tracks_;
  }
  for (const auto& t : tracks) {
    std::string name(t->codec().name());
    if (strcasecmp(name.c_str(), packet.codec.c_str()) == 0) t->WriteFrame(packet.payload, 0);
  }
}

}  // namespace tavrel::live
