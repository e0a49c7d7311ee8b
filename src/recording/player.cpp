// The player's own state: creation, what to play next, seek, speed, pause,
// close and the playback clock. The producer that plays lives in
// player_producer.cpp.
#include "recording/player.h"

#include "recording/errors.h"
#include "recording/manager.h"

namespace tavrel::recording {

bool ValidSpeed(int speed) { return speed == 1 || speed == 2 || speed == 4 || speed == 8; }

Player::Player(Manager& m, std::string did, base::Clock& clock) : m_(m), did_(std::move(did)), clock_(clock) {}

Player::~Player() { Close(); }

std::shared_ptr<Player> Player::New(Manager& m, std::string did, int64_t start_ms, int speed, std::string_view source,
                                    base::Clock& clock) {
  if (!ValidSpeed(speed)) throw Error(kErrBadSpeed);
  std::shared_ptr<Player> p(new Player(m, std::move(did), clock));
  p->target_ = p->display_ = p->position_ = start_ms;
  p->speed_ = speed;
  if (source == "clip") p->clip_ = p->ClipAt(start_ms);
  if (p->clip_) {
    p->codec_ = p->clip_->codec;
    p->display_ = 0;  // every sample of the clip is shown
  } else {
    auto seg = p->SegmentAt(start_ms);
    if (!seg) throw Error(kErrNoVideo);
    p->codec_ = seg->codec;
  }
  std::weak_ptr<Player> weak = p;
  live::StreamOptions options;
  options.playback_clock = [weak](uint32_t ts) -> std::optional<std::pair<int64_t, bool>> {
    auto self = weak.lock();
    return self ? self->ClockOf(ts) : std::nullopt;
  };
  p->stream_ = live::Stream::New(
      [weak](std::stop_token) -> std::shared_ptr<live::Producer> {
        auto self = weak.lock();
        if (!self) throw Error(kErrPlayerClosed);
        return self->Dial();
      },
      std::move(options), clock);
  return p;
}

std::optional<store::Segment> Player::SegmentAt(int64_t t) const {
  std::vector<store::Segment> rows;
  try {
    rows = store::SegmentsFrom(*m_.config().store, did_, "", t, 4);
  } catch (const std::exception&) {
    return std::nullopt;  // a store error finds nothing
  }
  std::optional<store::Segment> first;
  for (auto& s : rows) {
    if (s.start_ms - t > kFarMs) continue;
    if (s.quality == "hd" && s.start_ms <= t) return s;
    if (!first) first = s;
  }
  return first;
}

std::optional<store::EventClip> Player::ClipAt(int64_t t) const {
  try {
    auto rows = store::ClipsAt(*m_.config().store, did_, t);
    if (!rows.empty()) return rows.front();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<Player::File> Player::Next(int64_t t) const {
  {
    std::lock_guard lock(mu_);
    if (clip_ && !clip_done_ && clip_->start_ms <= t && t < clip_->end_ms) {
      return File{clip_->path + ".mp4", clip_->codec, clip_->end_ms, true};
    }
  }
  auto seg = SegmentAt(t);
  if (!seg) return std::nullopt;
  return File{seg->path, seg->codec, seg->end_ms, false};
}

PlayerStatus Player::Status() const {
  std::lock_guard lock(mu_);
  return {position_, speed_, paused_, state_, source_};
}

void Player::SeekTo(int64_t ms) {
  const bool found = SegmentAt(ms).has_value();  // before the lock: a store query
  {
    std::lock_guard lock(mu_);
    const bool in_clip = clip_ && clip_->start_ms <= ms && ms < clip_->end_ms;
    if (!found && !in_clip) throw Error(kErrNoVideo);
    target_ = display_ = position_ = ms;
    clip_done_ = !in_clip;
    ++gen_;
    state_ = paused_ ? "paused" : "playing";
  }
  Poke();
}

void Player::SetSpeed(int speed) {
  if (!ValidSpeed(speed)) throw Error(kErrBadSpeed);
  {
    std::lock_guard lock(mu_);
    speed_ = speed;
  }
  Poke();
}

void Player::SetPaused(bool paused) {
  {
    std::lock_guard lock(mu_);
    paused_ = paused;
    if (state_ != "ended") state_ = paused ? "paused" : "playing";
  }
  Poke();
}

void Player::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  Poke();
  if (stream_) stream_->Close();
}

void Player::Poke() {
  std::lock_guard lock(mu_);
  wake_.request_stop();  // a pending wake stays one
}

std::stop_token Player::WakeToken() {
  std::lock_guard lock(mu_);
  return wake_.get_token();
}

void Player::TakeWake() {
  std::lock_guard lock(mu_);
  if (wake_.stop_requested()) wake_ = std::stop_source();
}

std::optional<std::pair<int64_t, bool>> Player::ClockOf(uint32_t ts) const {
  std::lock_guard lock(mu_);
  const uint64_t n = std::min<uint64_t>(clock_n_, kClockEntries);
  for (uint64_t i = 1; i <= n; ++i) {
    const TsWall& e = clock_ring_[(clock_n_ - i) % kClockEntries];
    if (e.ts == ts) return std::pair{e.wall, e.decode_only};
  }
  return std::nullopt;
}

}  // namespace tavrel::recording
