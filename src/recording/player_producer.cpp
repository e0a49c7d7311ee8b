// The player's producer: one per dial of its stream. Start walks the
// recordings from the player's target, file by file, and hands each sample
// to the stream at the pace at which it was recorded.
#include <fcntl.h>

#include <algorithm>
#include <chrono>

#include "live/connection.h"
#include "live/wake.h"
#include "recording/clip.h"
#include "recording/fd_file.h"
#include "recording/manager.h"
#include "recording/player.h"

namespace tavrel::recording {

class Player::Producer final : public live::Producer, public live::ConnectionBase {
 public:
  explicit Producer(Player& p) : ConnectionBase("playback", MediasOf(p.codec_)), p_(p) {}

  std::vector<live::Media> Medias() override { return medias(); }
  std::shared_ptr<live::Receiver> Track(const live::Media& media, const live::Codec& codec) override {
    return FirstCodecReceiver(media, codec).second;
  }
  void Start() override;
  void Stop() override {
    stop_.request_stop();  // once: later requests do nothing
    StopSenders();
  }

 private:
  static std::vector<live::Media> MediasOf(const std::string& codec) {
    live::Codec c = live::Codec::Named(codec);
    c.clock_rate = 90000;
    c.payload_type = live::Codec::kWholeAccessUnits;
    return {live::Media{"video", live::Direction::kRecvOnly, {c}}};
  }
  [[noreturn]] static void Closed() { throw Error(kErrPlayerClosed); }
  bool WaitSeek(uint64_t g);
  void Play(const File& f, uint64_t g, int64_t start);
  // Waits until the sample recorded at wall is due; false when a seek came.
  bool Pace(uint64_t g, int64_t wall, int64_t& anchor_real, int64_t& anchor_wall);
  enum class Woke { kTimer, kPoke, kStop };
  // Waits d on the player's clock, cut short by a poke (which it takes) or
  // Stop.
  Woke Wait(base::Millis d);

  Player& p_;
  std::stop_source stop_;
  // Touched by Start alone.
  uint32_t ts_ = 0;
  uint32_t last_dur_ = 0;
  bool first_ = true;
};

std::shared_ptr<live::Producer> Player::Dial() {
  {
    std::lock_guard lock(mu_);
    if (closed_) throw Error(kErrPlayerClosed);
  }
  return std::make_shared<Producer>(*this);
}

Player::Producer::Woke Player::Producer::Wait(base::Millis d) {
  std::stop_token wake = p_.WakeToken();
  live::SleepUnless(p_.clock_, d, wake, stop_.get_token());
  if (stop_.stop_requested()) return Woke::kStop;
  if (!wake.stop_requested()) return Woke::kTimer;
  p_.TakeWake();
  return Woke::kPoke;
}

void Player::Producer::Start() {
  p_.TakeWake();  // what a poke before this producer announced, it reads below
  for (;;) {
    uint64_t g = 0;
    int64_t target = 0;
    {
      std::lock_guard lock(p_.mu_);
      if (p_.closed_) Closed();
      g = p_.gen_;
      target = p_.target_;
    }
    if (stop_.stop_requested()) Closed();
    auto file = p_.Next(target);
    if (!file || file->codec != p_.codec_) {
      {
        std::lock_guard lock(p_.mu_);
        if (p_.gen_ == g) p_.state_ = "ended";
      }
      if (!WaitSeek(g)) Closed();
      continue;
    }
    Play(*file, g, target);
    std::lock_guard lock(p_.mu_);
    if (p_.gen_ == g) {
      p_.target_ = p_.display_ = file->end_ms;
      if (file->clip) p_.clip_done_ = true;
    }
  }
}

bool Player::Producer::WaitSeek(uint64_t g) {
  for (;;) {
    const Woke woke = Wait(kEndRecheck);
    if (woke == Woke::kStop) return false;
    if (woke == Woke::kTimer) return true;  // look again: the ring may have grown
    std::lock_guard lock(p_.mu_);
    if (p_.closed_) return false;
    if (p_.gen_ != g) return true;
  }
}

bool Player::Producer::Pace(uint64_t g, int64_t wall, int64_t& anchor_real, int64_t& anchor_wall) {
  using std::chrono::nanoseconds;
  for (;;) {
    int speed = 1;
    bool paused = false;
    {
      std::lock_guard lock(p_.mu_);
      if (p_.closed_) Closed();
      if (p_.gen_ != g) return false;
      speed = p_.speed_;
      paused = p_.paused_;
    }
    if (stop_.stop_requested()) Closed();
    const int64_t now = p_.clock_.NowMs();
    int64_t d_ns = 3'600'000'000'000;  // paused: an hour, cut short by the once-a-second wake
    if (!paused) d_ns = (anchor_real - now) * 1'000'000 + (wall - anchor_wall) * 1'000'000 / speed;
    if (!paused && d_ns < -kLateMs * 1'000'000) {
      anchor_real = now;  // too late to catch up: go on from here without a burst
      anchor_wall = wall;
      return true;
    }
    if (d_ns <= 0) return true;
    const int64_t d_ms = std::min<int64_t>((d_ns + 999'999) / 1'000'000, kPaceWake.count());
    const Woke woke = Wait(base::Millis(d_ms));
    if (woke == Woke::kStop) Closed();
    if (woke == Woke::kPoke) {
      // A change of speed, pause or resume takes effect at this sample.
      anchor_real = p_.clock_.NowMs();
      anchor_wall = wall;
    }
  }
}

void Player::Producer::Play(const File& f, uint64_t g, int64_t start) {
  ReaderGuard readers(p_.m_, {f.path});
  const auto abs = p_.m_.Abs(f.path);
  FileInfo info;
  try {
    info = p_.m_.FileIndex(abs);
  } catch (const std::exception&) {
    return;  // skipped: playback goes on at the file's end
  }
  const auto& samples = info.samples;
  auto first = samples.end();
  for (auto it = samples.begin(); it != samples.end(); ++it) {
    if (!it->key) continue;
    if (it->wall_ms <= start || first == samples.end()) first = it;
    if (it->wall_ms > start) break;
  }
  if (first == samples.end()) return;  // no keyframe
  const int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return;
  FdFile file(fd);
  const auto receiver = FirstCodecReceiver(medias().front(), medias().front().codecs.front()).second;
  int64_t display = 0;
  {
    std::lock_guard lock(p_.mu_);
    display = p_.display_;
    p_.source_ = f.clip ? "clip" : "loop";
  }
  bool anchored = false;
  int64_t anchor_real = 0, anchor_wall = 0;
  for (auto it = first; it != samples.end(); ++it) {
    const SampleRef& s = *it;
    const bool shown = s.wall_ms >= display;
    if (shown) {
      if (!anchored) {
        anchored = true;
        anchor_real = p_.clock_.NowMs();
        anchor_wall = s.wall_ms;
      }
      if (!Pace(g, s.wall_ms, anchor_real, anchor_wall)) return;
    } else if (!p_.clock_.SleepFor(kLeadInGap, stop_.get_token())) {
      Closed();
    }
    {
      std::lock_guard lock(p_.mu_);
      if (p_.gen_ != g) return;
    }
    auto bytes = std::make_shared<base::Bytes>(s.size);
    try {
      if (file.ReadAt(static_cast<uint64_t>(s.off), *bytes) != s.size) return;
    } catch (const std::exception&) {
      return;  // cut short: playback goes on at the file's end
    }
    if (!first_) ts_ += last_dur_ == 0 ? 1 : last_dur_;
    first_ = false;
    last_dur_ = s.dur;
    {
      std::lock_guard lock(p_.mu_);
      p_.clock_ring_[p_.clock_n_ % kClockEntries] = {ts_, s.wall_ms, !shown};
      ++p_.clock_n_;
      if (shown) p_.position_ = s.wall_ms;
    }
    if (receiver) {
      live::Packet packet;
      packet.timestamp = ts_;
      packet.payload = *bytes;
      packet.owner = bytes;
      receiver->Input(packet);
    }
  }
}

}  // namespace tavrel::recording
