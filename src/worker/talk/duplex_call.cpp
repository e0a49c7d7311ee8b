#include "worker/talk/duplex_call.h"

#include <algorithm>
#include <cmath>

#include "codec/g711.h"
#include "worker/talk/duplex_verdict.h"

namespace tavrel::worker {
namespace {

constexpr int64_t kSecond = 1000 * kMs;
constexpr double kFloorRiseDb = 0.03;  // per frame
constexpr double kVoiceMarginDb = 9;
constexpr double kVoiceMinDb = -58;
constexpr int64_t kHangoverNs = 300 * kMs;
constexpr size_t kPreRoll = 3;
constexpr int64_t kAnalysisNs = 500 * kMs;
constexpr int64_t kEchoGuardNs = 250 * kMs;
constexpr int64_t kMeasuringGuardNs = 1200 * kMs;
constexpr int64_t kDoublingNs = 20 * kMs;
constexpr double kPassGain = 0.999;
constexpr double kOpusDropGain = 0.5;
constexpr int64_t kDeadAfterNs = 3 * kSecond;
constexpr int64_t kDeadWindowNs = 2 * kSecond;
constexpr double kOpenMuteRelease = 0.8;
constexpr int64_t kEchoUpdateMs = 60;
// Elapsed times are kept within this, so no difference of two overflows
// (146 years).
constexpr int64_t kMaxElapsedNs = int64_t{1} << 62;

}  // namespace

DuplexCall::DuplexCall(TalkCodec codec, const std::optional<DuplexInfo>& last,
                       std::function<void(const DuplexInfo&)> changed)
    : codec_(codec), changed_(std::move(changed)), last_voice_(-3600 * kSecond) {
  if (last && !last->state.empty() && last->state != "measuring") {
    info_ = *last;
    info_.source = "last_call";
  }
}

CallerOut DuplexCall::FromCaller(int64_t t, std::span<const uint8_t> payload, bool muted) {
  t = std::clamp<int64_t>(t, 0, kMaxElapsedNs);
  CallerOut out;
  bool changed = false;
  DuplexInfo info;
  {
    std::lock_guard lock(mu_);
    PacketFrames(codec_, t, payload, frames_);
    bool any_voiced = false;
    for (const LevelFrame& f : frames_) {
      if (muted) {
        meter_.Sent(f.t, false, DuplexMeter::kEmpty, floor_);
        continue;
      }
      bool voiced = false;
      if (f.lvl > kSilenceDb) {
        if (!floor_set_ || floor_ > f.lvl) {
          floor_ = f.lvl;
          floor_set_ = true;
        } else {
          floor_ += kFloorRiseDb;
        }
        voiced = f.lvl > floor_ + kVoiceMarginDb && f.lvl > kVoiceMinDb;
      }
      meter_.Sent(f.t, voiced, f.lvl, floor_);
      any_voiced = any_voiced || voiced;
    }
    if (any_voiced) last_voice_ = t;
    const bool active = !muted && t - last_voice_ <= kHangoverNs;
    if (active) {
      for (const LevelFrame& f : frames_) meter_.Wrote(f.t);
    }

    if (muted) {
      voice_on_ = false;
      pre_roll_.clear();
    } else if (active) {
      if (!voice_on_) {
        voice_on_ = true;
        out.write.assign(std::make_move_iterator(pre_roll_.begin()), std::make_move_iterator(pre_roll_.end()));
        pre_roll_.clear();
        out.reopen = info_.open_mute;
      }
      out.write.emplace_back(payload.begin(), payload.end());
    } else {
      // Silence never reaches the camera; the newest is kept to lead in.
      if (voice_on_) {
        voice_on_ = false;
        out.close = info_.open_mute;
      }
      pre_roll_.emplace_back(payload.begin(), payload.end());
      if (pre_roll_.size() > kPreRoll) pre_roll_.pop_front();
    }
    if (active) {
      silent_at_ = -1;
    } else if (silent_at_ < 0) {
      silent_at_ = t;
    }
    changed = MaybeAnalyseLocked(t);
    info = info_;
  }
  if (changed && changed_) changed_(info);
  return out;
}

CameraPass DuplexCall::FromCamera(int64_t t, std::span<const uint8_t> payload, base::Bytes& scaled) {
  t = std::clamp<int64_t>(t, 0, kMaxElapsedNs);
  bool changed = false;
  DuplexInfo info;
  double gain = 1;
  {
    std::lock_guard lock(mu_);
    PacketFrames(codec_, t, payload, frames_);
    for (const LevelFrame& f : frames_) meter_.Heard(f.t, f.lvl);
    double target = 1;
    if (info_.state == "echo" && t - last_voice_ <= info_.echo_ms * kMs + kEchoGuardNs) target = kDuckGain;
    if (info_.state == "measuring" && t - last_voice_ <= kMeasuringGuardNs) target = kDuckGain;
    if (target <= gain_) {
      gain_ = target;
    } else {
      // Back up by doubling every 20 ms; time going back does not lower it.
      const double doublings = double(std::max<int64_t>(t - gain_at_, 0)) / double(kDoublingNs);
      gain_ = std::min(target, gain_ * std::exp2(doublings));
    }
    gain_at_ = t;
    changed = MaybeAnalyseLocked(t);
    info = info_;
    gain = gain_;
  }
  if (changed && changed_) changed_(info);
  if (gain >= kPassGain) return CameraPass::kAsIs;
  if (codec_ == TalkCodec::kOpus) return gain < kOpusDropGain ? CameraPass::kDrop : CameraPass::kAsIs;
  scaled.resize(payload.size());
  for (size_t i = 0; i < payload.size(); ++i) {
    const double v = double(codec::AlawDecode(payload[i])) * gain;
    scaled[i] = codec::AlawEncode(static_cast<int16_t>(std::trunc(v)));
  }
  return CameraPass::kScaled;
}

DuplexInfo DuplexCall::Info() {
  std::lock_guard lock(mu_);
  return info_;
}

bool DuplexCall::Speaking() {
  std::lock_guard lock(mu_);
  return voice_on_;
}

void DuplexCall::NoSound() {
  std::lock_guard lock(mu_);
  no_sound_ = true;
  info_ = {"full", 0, false, "none"};
}

bool DuplexCall::MaybeAnalyseLocked(int64_t t) {
  if (t - analysed_ < kAnalysisNs) return false;
  analysed_ = t;
  int64_t silent_for = silent_at_ >= 0 && !voice_on_ ? t - silent_at_ : 0;
  if (info_.open_mute) {
    // The camera sends nothing even with its speaker closed: it has no
    // sound to give, so nothing needs closing.
    if (silent_for >= kDeadAfterNs && meter_.DeadFor(t, kDeadWindowNs)) {
      no_sound_ = true;
      info_ = {"full", 0, false, "measured"};
      pending_.clear();
      return true;
    }
    silent_for = 0;
  }
  if (no_sound_) silent_for = 0;
  const auto verdict = Analyse(meter_, t, silent_for);
  if (!verdict) return false;
  if (info_.open_mute && verdict->state != "alternate") {
    // Open mute is given up only when the camera was heard while the
    // viewer spoke.
    int written = 0, heard = 0;
    for (int s = 0; s < DuplexMeter::kBins; ++s) {
      if (!meter_.wrote()[s]) continue;
      ++written;
      heard += Missing(meter_.heard()[s]) ? 0 : 1;
    }
    if (written > 0 && double(heard) / written < kOpenMuteRelease) return false;
  }
  const bool open_mute = verdict->open_mute || (verdict->state == "alternate" && info_.open_mute);
  return ConfirmLocked({verdict->state, verdict->echo_ms, open_mute, "measured"});
}

bool DuplexCall::ConfirmLocked(const DuplexInfo& candidate) {
  if (candidate.state == info_.state && candidate.open_mute == info_.open_mute) {
    bool changed = info_.source != "measured";
    if (info_.state == "echo" && std::abs(candidate.echo_ms - info_.echo_ms) > kEchoUpdateMs) {
      info_.echo_ms = candidate.echo_ms;
      changed = true;
    }
    info_.source = "measured";
    pending_.clear();
    return changed;
  }
  if (pending_ == candidate.state) {
    info_ = candidate;
    pending_.clear();
    return true;
  }
  pending_ = candidate.state;
  return false;
}

}  // namespace tavrel::worker
