#include "live/talk_sinks.h"

namespace tavrel::live {

void AudioSinks::Set(const std::string& key, AudioSink sink) {
  std::lock_guard lock(mu_);
  if (sink) {
    sinks_[key] = std::move(sink);
  } else {
    sinks_.erase(key);
  }
}

uint64_t AudioSinks::Received(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = received_.find(key);
  return it == received_.end() ? 0 : it->second;
}

void AudioSinks::Deliver(const std::string& key, const webrtc::RtpView& packet) {
  AudioSink sink;
  {
    std::lock_guard lock(mu_);
    if (auto it = received_.find(key); it != received_.end()) {
      ++it->second;
    } else if (received_.size() < kMaxCountedKeys) {
      received_.emplace(key, 1);
    }
    if (auto it = sinks_.find(key); it != sinks_.end()) sink = it->second;
  }
  if (sink) sink(packet);
}

void AudioSinks::Clear() {
  std::map<std::string, AudioSink> sinks;
  std::lock_guard lock(mu_);
  sinks.swap(sinks_);
}

}  // namespace tavrel::live
