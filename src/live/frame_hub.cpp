#include "live/frame_hub.h"

#include "base/log.h"
#include "live/timer_queue.h"

namespace tavrel::live {

FrameHub::FrameHub(std::weak_ptr<Stream> stream, base::Clock& clock) : stream_(std::move(stream)), clock_(clock) {}

std::optional<Subscription> FrameHub::Subscribe(FrameSubscriber fn, bool replay, bool require_running) {
  std::unique_lock lock(mu_);
  bool attached_here = false;
  for (;;) {
    if (closed_) return std::nullopt;
    if (tap_) break;
    if (require_running) throw Error(kErrStreamNotRunning);
    if (attaching_) {
      attached_.wait(lock, [&] { return !attaching_; });
      continue;
    }
    AttachTap(lock);
    attached_here = true;
  }
  Subscription sub;
  if (!attached_here) {
    if (require_running && gop_.empty()) throw Error(kErrStreamNotRunning);
    sub.running = true;
    sub.idle = subs_.empty();
  }
  StopTimerLocked();
  const uint64_t id = next_++;
  auto entry = std::make_shared<Subscriber>(std::move(fn));
  // Held until the replay is done: a live frame for this subscriber waits
  // for it, so the cached frames come first.
  std::unique_lock call(entry->call_mu);
  subs_.emplace(id, entry);
  std::vector<Frame> cached = replay ? gop_ : std::vector<Frame>();
  lock.unlock();
  sub.replayed = DeliverReplay(entry->fn, cached);
  call.unlock();
  auto once = std::make_shared<std::atomic<bool>>(false);
  sub.unsubscribe = [hub = shared_from_this(), id, once] {
    if (!once->exchange(true)) hub->Unsubscribe(id);
  };
  return sub;
}

void FrameHub::AttachTap(std::unique_lock<std::mutex>& lock) {
  auto stream = stream_.lock();
  if (!stream) {
    closed_ = true;
    throw Error(kErrStreamClosed);
  }
  std::weak_ptr<FrameHub> weak = weak_from_this();
  auto tap = NewFrameTap([weak](Frame f) {
    if (auto hub = weak.lock()) hub->OnFrame(std::move(f));
  }, [weak](const FrameLoss& loss) {
    if (auto hub = weak.lock()) hub->OnLoss(loss);
  });
  attaching_ = true;
  lock.unlock();
  std::exception_ptr failed;
  try {
    stream->AddConsumer(tap);  // may wait on the gate and dial
  } catch (...) {
    failed = std::current_exception();
  }
  lock.lock();
  attaching_ = false;
  attached_.notify_all();
  if (failed) {
    closed_ = true;
    std::rethrow_exception(failed);
  }
  tap_ = std::move(tap);
}

int FrameHub::DeliverReplay(const FrameSubscriber& fn, std::vector<Frame>& frames) {
  for (size_t i = 0; i < frames.size(); ++i) {
    frames[i].replayed = i + 1 < frames.size();
    fn(frames[i]);
  }
  return int(frames.size());
}

void FrameHub::OnFrame(Frame f) {
  if (f.received_ms == 0) f.received_ms = clock_.NowMs();
  std::unique_lock lock(mu_);
  if (closed_) return;
  if (f.keyframe) {
    gop_.clear();
    gop_.push_back(f);
    bytes_ = f.size();
  } else if (!gop_.empty()) {
    if (gop_.size() >= Stream::kMaxCachedFrames || bytes_ + f.size() > Stream::kMaxCachedBytes) {
      gop_.clear();  // rebuilt from the next keyframe
      bytes_ = 0;
    } else {
      gop_.push_back(f);
      bytes_ += f.size();
    }
  }
  std::vector<std::shared_ptr<Subscriber>> targets;
  targets.reserve(subs_.size());
  for (const auto& [id, entry] : subs_) targets.push_back(entry);
  lock.unlock();
  for (const auto& entry : targets) {
    std::lock_guard call(entry->call_mu);
    if (entry->active) entry->fn(f);
  }
}

void FrameHub::OnLoss(const FrameLoss& loss) {
  if (loss.frames > 0)
    if (auto stream = stream_.lock()) stream->CountDroppedFrames(loss.frames);
  if (!loss.gap) return;
  std::lock_guard lock(mu_);
  gop_.clear();  // rebuilt from the next keyframe, which the tap waits for
  bytes_ = 0;
}

void FrameHub::Unsubscribe(uint64_t id) {
  std::unique_lock lock(mu_);
  auto it = subs_.find(id);
  if (it == subs_.end()) return;
  std::shared_ptr<Subscriber> entry = std::move(it->second);
  subs_.erase(it);
  // Waits for a call in progress; none comes after. (Lock order: the hub's
  // lock, then a subscriber's, never the other way.)
  lock.unlock();
  {
    std::lock_guard call(entry->call_mu);
    entry->active = false;
  }
  lock.lock();
  if (!subs_.empty() || !tap_) return;
  const int64_t now = clock_.NowMs();
  int64_t end = hold_until_ms_;
  auto stream = stream_.lock();
  const int64_t warm = stream ? stream->options().warm_hold.count() : 0;
  if (warm > 0 && now + warm > end) end = now + warm;
  if (!stream || end <= now || gop_.empty()) {
    auto tap = CloseLocked();
    lock.unlock();
    RemoveTap(tap);
    return;
  }
  StopTimerLocked();
  warm_until_ms_ = end;
  idle_since_ms_ = now;
  held_ = end;
  hold_timer_ = stream->Timers().At(end, [weak = weak_from_this()] {
    if (auto hub = weak.lock()) hub->Expire();
  });
}

void FrameHub::Expire() {
  std::unique_lock lock(mu_);
  if (!subs_.empty() || !tap_ || closed_ || clock_.NowMs() < warm_until_ms_) return;
  hold_timer_.reset();
  auto stream = stream_.lock();
  if (stream && stream->CurrentHub().get() == this)
    log::Info("tavrel: warm stream released, nobody used it", {{"held_s", (clock_.NowMs() - idle_since_ms_) / 1000}});
  auto tap = CloseLocked();
  lock.unlock();
  RemoveTap(tap);
}

bool FrameHub::ReleaseIdleHold() {
  std::unique_lock lock(mu_);
  if (closed_ || !tap_ || !subs_.empty()) return false;
  StopTimerLocked();
  log::Info("tavrel: warm stream lost its camera connection: released, not dialed again");
  auto tap = CloseLocked();
  lock.unlock();
  RemoveTap(tap);
  return true;
}

void FrameHub::StopTimerLocked() {
  if (hold_timer_) {
    if (auto stream = stream_.lock()) stream->Timers().Cancel(*hold_timer_);
    hold_timer_.reset();
  }
  warm_until_ms_ = 0;
  held_ = 0;
}

std::shared_ptr<FrameTap> FrameHub::CloseLocked() {
  auto tap = std::move(tap_);
  tap_.reset();
  gop_.clear();
  bytes_ = 0;
  warm_until_ms_ = 0;
  held_ = 0;
  closed_ = true;
  return tap;
}

void FrameHub::RemoveTap(const std::shared_ptr<FrameTap>& tap) {
  if (!tap) return;
  if (auto stream = stream_.lock()) stream->RemoveConsumer(tap);
  else tap->Stop();
}

bool FrameHub::Replay(const FrameSubscriber& fn, bool keyframe_only) {
  std::vector<Frame> cached;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    const size_t n = keyframe_only && !gop_.empty() ? 1 : gop_.size();
    cached.assign(gop_.begin(), gop_.begin() + long(n));
  }
  return DeliverReplay(fn, cached) > 0;
}

std::optional<Frame> FrameHub::LastKeyframe() {
  std::lock_guard lock(mu_);
  if (closed_ || gop_.empty()) return std::nullopt;
  return gop_.front();
}

void FrameHub::HoldAtLeast(int64_t until_ms) {
  std::lock_guard lock(mu_);
  hold_until_ms_ = std::max(hold_until_ms_, until_ms);
}

}  // namespace tavrel::live
