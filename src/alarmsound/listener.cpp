#include "alarmsound/listener.h"

#include "base/text.h"

namespace tavrel::alarmsound {
namespace {

constexpr int64_t kNsPerMs = 1'000'000;

// The decoder and detector for a codec, or nothing when either refuses it.
struct Pipeline {
  std::unique_ptr<Decoder> dec;
  std::unique_ptr<Detector> det;
};
Pipeline Open(std::string_view codec, int64_t clock_rate, int channels) {
  try {
    Pipeline p;
    p.dec = NewDecoder(codec, clock_rate, channels);
    p.det = std::make_unique<Detector>(Config{.sample_rate = p.dec->SampleRate()});
    return p;
  } catch (const Error&) {
    return {};
  }
}

}  // namespace

std::string_view ListenStateName(ListenState state) {
  switch (state) {
    case ListenState::kStarting: return "starting";
    case ListenState::kListening: return "listening";
    case ListenState::kUnsupportedCodec: return "unsupported_codec";
    case ListenState::kNoAudio: return "no_audio";
    case ListenState::kUnavailable: return "unavailable";
  }
  return "starting";
}

void Listener::SwitchCodecLocked(std::string_view codec, int64_t clock_rate, int channels) {
  codec_ = std::string(codec);
  Pipeline p = Open(codec, clock_rate, channels);
  dec_ = std::move(p.dec);
  det_ = std::move(p.det);
  rate_ = dec_ ? dec_->SampleRate() : 0;
  if (!dec_) state_ = ListenState::kUnsupportedCodec;
}

std::vector<Heard> Listener::OnPacket(std::string_view codec, int64_t clock_rate, int channels,
                                      std::span<const uint8_t> payload, int64_t arrival_ms) {
  std::vector<Detection> found;
  int64_t elapsed_ns = 0, rate = 0;
  std::vector<std::shared_ptr<const Probe>> probes;
  std::vector<int16_t> probe_pcm;
  {
    std::lock_guard lock(mu_);
    if (codec != codec_ || (!dec_ && state_ != ListenState::kUnsupportedCodec))
      SwitchCodecLocked(codec, clock_rate, channels);
    if (!dec_) return {};
    if (last_pkt_ms_ != 0 && arrival_ms - last_pkt_ms_ > kGapMs)
      det_ = std::make_unique<Detector>(Config{.sample_rate = rate_});
    pcm_.clear();
    if (!dec_->Decode(payload, pcm_)) return {};
    last_pkt_ms_ = arrival_ms;
    state_ = ListenState::kListening;
    found = det_->Write(pcm_);
    elapsed_ns = det_->Elapsed();
    rate = rate_;
    for (const auto& [n, probe] : probes_) probes.push_back(probe);
    if (!probes.empty()) probe_pcm = pcm_;  // only while a self-test records
  }
  for (const auto& probe : probes) (*probe)(probe_pcm, rate);
  std::vector<Heard> out;
  out.reserve(found.size());
  for (Detection& d : found) {
    const int64_t end_ms = arrival_ms + (d.end_ns - elapsed_ns) / kNsPerMs;
    const int64_t start_ms = end_ms + (d.start_ns - d.end_ns) / kNsPerMs;
    out.push_back(Heard{std::move(d), start_ms, end_ms});
  }
  return out;
}

void Listener::Attached(std::string_view codec, int64_t clock_rate, int channels) {
  std::lock_guard lock(mu_);
  last_pkt_ms_ = 0;
  if (codec.empty()) return;
  if (!Open(codec, clock_rate, channels).dec) {
    state_ = ListenState::kUnsupportedCodec;
    codec_ = std::string(codec);
    dec_.reset();
    det_.reset();
    rate_ = 0;
  } else if (state_ != ListenState::kListening) {
    state_ = ListenState::kStarting;
  }
}

void Listener::Watchdog(int64_t now_ms, int64_t since_ms, bool stream_online) {
  std::lock_guard lock(mu_);
  if (state_ == ListenState::kUnsupportedCodec) return;
  const int64_t from = last_pkt_ms_ != 0 ? last_pkt_ms_ : since_ms;
  if (now_ms - from >= kSilenceMs) state_ = stream_online ? ListenState::kNoAudio : ListenState::kUnavailable;
}

void Listener::SetState(ListenState state) {
  std::lock_guard lock(mu_);
  state_ = state;
}

ListenerStatus Listener::Status() const {
  std::lock_guard lock(mu_);
  return ListenerStatus{state_, codec_, dec_ ? rate_ : 0};
}

std::function<void()> Listener::AddProbe(Probe probe) {
  std::lock_guard lock(mu_);
  const uint64_t n = ++probe_n_;
  probes_[n] = std::make_shared<const Probe>(std::move(probe));
  return [this, n] {
    std::lock_guard lock(mu_);
    probes_.erase(n);
  };
}

}  // namespace tavrel::alarmsound
