#include "live/mosaic_pacer.h"

#include <algorithm>
#include <deque>
#include <mutex>

namespace tavrel::live {
namespace {

constexpr int64_t kRtpHeader = 12;
constexpr int64_t kMinBucket = 2 * (1200 + kRtpHeader);  // two full packets

double BucketFor(int64_t rate) { return std::max(0.04 * static_cast<double>(rate) / 8, double{kMinBucket}); }

}  // namespace

struct MosaicPacer::State : std::enable_shared_from_this<State> {
  State(TimerQueue& t, base::Clock& c, Write w, std::function<void()> o)
      : timers(t), clock(c), write(std::move(w)), overrun(std::move(o)) {}

  // One pass of the drain: sends what the bucket allows, then either ends
  // (queue empty or closed) or schedules the next pass for the missing bytes.
  void Drain();

  TimerQueue& timers;
  base::Clock& clock;
  const Write write;
  const std::function<void()> overrun;

  // Held across taking a packet and writing it, so that Close returns only
  // once no packet can leave any more.
  std::mutex send_mu;
  std::mutex mu;  // guards everything below
  std::deque<MosaicPacket> queue;
  int64_t bytes = 0;
  int64_t rate = kMinPaceRate;
  bool running = false;
  bool closed = false;
  double bucket = 0;
  int64_t last_pass_ms = 0;
  uint64_t timer = 0;  // the scheduled pass while running
};

MosaicPacer::MosaicPacer(TimerQueue& timers, base::Clock& clock, Write write, std::function<void()> overrun)
    : state_(std::make_shared<State>(timers, clock, std::move(write), std::move(overrun))) {}

MosaicPacer::~MosaicPacer() { Close(); }

void MosaicPacer::Push(std::vector<MosaicPacket> packets, int64_t rate) {
  auto& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.closed || !s.write) return;
  s.rate = std::max(rate, kMinPaceRate);
  if (s.bytes > 3 * (s.rate / 8)) {
    s.queue.clear();
    s.bytes = 0;
    if (s.overrun) s.timers.At(s.clock.NowMs(), s.overrun);
  }
  for (auto& p : packets) {
    s.bytes += static_cast<int64_t>(p.payload.size());
    s.queue.push_back(std::move(p));
  }
  if (!s.running && !s.queue.empty()) {
    s.running = true;
    s.bucket = BucketFor(s.rate);
    s.last_pass_ms = s.clock.NowMs();
    s.timer = s.timers.At(s.last_pass_ms, [st = state_] { st->Drain(); });
  }
}

void MosaicPacer::State::Drain() {
  for (;;) {
    std::lock_guard sending(send_mu);
    MosaicPacket packet;
    {
      std::lock_guard lock(mu);
      if (queue.empty() || closed) {
        running = false;
        return;
      }
      const int64_t now = clock.NowMs();
      const double per_ms = static_cast<double>(rate) / 8000;
      bucket = std::min(bucket + static_cast<double>(now - last_pass_ms) * per_ms, BucketFor(rate));
      last_pass_ms = now;
      const auto cost = static_cast<double>(queue.front().payload.size() + kRtpHeader);
      if (bucket < cost) {
        const auto wait_ms = static_cast<int64_t>((cost - bucket) / per_ms) + 1;
        timer = timers.At(now + wait_ms, [self = shared_from_this()] { self->Drain(); });
        return;
      }
      bucket -= cost;
      packet = std::move(queue.front());
      queue.pop_front();
      bytes -= static_cast<int64_t>(packet.payload.size());
    }
    write(packet);
  }
}

void MosaicPacer::Close() {
  auto& s = *state_;
  std::scoped_lock lock(s.send_mu, s.mu);
  s.closed = true;
  s.queue.clear();
  s.bytes = 0;
  if (s.running) s.timers.Cancel(s.timer);
  s.running = false;
}

int64_t MosaicPacer::queued_bytes() const {
  std::lock_guard lock(state_->mu);
  return state_->bytes;
}

}  // namespace tavrel::live
