#include "analysis/runner.h"

#include <algorithm>

#include "base/log.h"
#include "live/rtc_errors.h"

namespace tavrel::analysis {

namespace {

constexpr Millis kHDTick{5000};     // retry of a failed HD subscription while wished
constexpr Millis kMaxTick{1000};    // the stall watch ticks at least this often
constexpr Millis kIdle{3'600'000};  // an HD task with nothing to time sleeps until woken

}  // namespace

void StoppedGate::Call(const std::string& did) {
  std::lock_guard lock(mu_);
  if (!shut_ && fn_) fn_(did);
}

void StoppedGate::Shut() {
  std::lock_guard lock(mu_);
  shut_ = true;
}

std::stop_token Runner::Waker::Arm() {
  std::lock_guard lock(mu_);
  // A signal already taken (the task looks at its flags after Arm) is spent.
  if (src_.stop_requested()) src_ = std::stop_source();
  return src_.get_token();
}

void Runner::Waker::Signal() {
  std::lock_guard lock(mu_);
  src_.request_stop();
}

Runner::Runner(std::string did, std::shared_ptr<const RunnerEnv> env)
    : did_(std::move(did)), env_(std::move(env)), clock_(*env_->clock) {}

void Runner::Start() {
  const bool hd = env_->hd_source && env_->sink->TakesHD();
  running_tasks_.store(hd ? 2 : 1);
  hd_ended_.store(!hd);
  // The tasks own the runner with the manager: a runner given up on keeps
  // its sink, counters and clock until it ends by itself.
  auto ended = [](const std::shared_ptr<Runner>& self) {
    if (self->running_tasks_.fetch_sub(1) == 1) self->done_.request_stop();
  };
  if (hd)
    std::thread([self = shared_from_this(), ended] {
      self->RunHD(self->stop_.get_token());
      ended(self);
    }).detach();
  std::thread([self = shared_from_this(), ended] {
    self->Run(self->stop_.get_token());
    ended(self);
  }).detach();
}

bool Runner::Stop(Millis limit) {
  stop_.request_stop();
  clock_.SleepFor(limit, done_.get_token());
  return done_.stop_requested();
}

void Runner::Wish(bool want) {
  {
    std::lock_guard lock(wish_mu_);
    wish_ = want;  // replaces an unread older wish
  }
  hd_wake_.Signal();
}

void Runner::Reopen(const std::string& reason) {
  {
    std::lock_guard lock(text_mu_);
    reopen_reason_ = reason;
  }
  if (!reopen_pending_.exchange(true)) wake_.Signal();
}

CameraStatus Runner::Status() const {
  CameraStatus s;
  s.did = did_;
  {
    std::lock_guard lock(text_mu_);
    s.state = state_;
    s.code = code_;
    s.reopens = reopens_.load();
    if (s.reopens != 0) s.reopen_reason = reopen_reason_;
  }
  s.frames = frames_.load();
  {
    std::lock_guard lock(mu_);
    s.codec = codec_;
  }
  if (env_->hd_source && env_->sink->TakesHD()) {
    s.hd = HDStatus{hd_subscribed_.load(), hd_subs_.load(), hd_frames_.load(), double(hd_sub_lat_ns_.load()) / 1e6,
                    double(hd_first_lat_ns_.load()) / 1e6};
  }
  return s;
}

void Runner::SetState(const char* state, std::string code) {
  std::lock_guard lock(text_mu_);
  state_ = state;
  code_ = std::move(code);
}

void Runner::Run(std::stop_token stop) {
  std::stop_callback wake_on_stop(stop, [this] { wake_.Signal(); });
  int failures = 0;
  while (!stop.stop_requested()) {
    if (failures > 0 && !clock_.SleepFor(env_->backoff(failures - 1), stop)) break;
    if (stop.stop_requested()) break;
    failures = Attempt(stop, failures);
  }
  hd_ended_.wait(false);
  Detach(true);
}

int Runner::Attempt(std::stop_token stop, int failures) {
  SetState("connecting");
  std::shared_ptr<live::Stream> stream;
  try {
    stream = env_->source(did_);
    if (!stream) throw live::StreamError(std::string(live::kCodeCameraOffline), "no stream");
  } catch (...) {
    SetState("error", live::StreamErrorCode(std::current_exception()));
    return failures + 1;
  }
  live::Subscription sub;
  try {
    sub = stream->Subscribe([this](const live::Frame& f) { OnFrame(f); }, /*replay=*/true);
  } catch (...) {
    SetState("error", std::string(live::kCodeCameraOffline));
    log::Info("analysis: camera not reachable, will retry",
              {{"did", did_}, {"err", live::ViewerMessage(std::current_exception())}});
    return failures + 1;
  }
  if (stop.stop_requested()) {
    sub.unsubscribe();
    return failures;
  }
  {
    std::lock_guard lock(text_mu_);
    code_.clear();
  }
  last_frame_ns_.store(clock_.NowNs());
  log::Info("analysis: camera subscribed", {{"did", did_}});

  const Millis stall = env_->stall_after;
  const Millis tick = std::min(stall / 4, kMaxTick);
  for (;;) {
    const std::stop_token woken = wake_.Arm();
    if (stop.stop_requested()) {
      sub.unsubscribe();
      return failures;
    }
    if (reopen_pending_.exchange(false)) {
      sub.unsubscribe();
      Detach(true);
      reopens_.fetch_add(1);
      std::string reason;
      {
        std::lock_guard lock(text_mu_);
        reason = reopen_reason_;
      }
      log::Warn("analysis: reopening the camera stream", {{"did", did_}, {"reason", reason}});
      return 0;  // subscribe again at once
    }
    if (add_pending_.exchange(false)) {
      Readd();
      continue;
    }
    if (clock_.NowNs() - last_frame_ns_.load() > std::chrono::nanoseconds(stall).count()) {
      sub.unsubscribe();
      Detach(true);
      SetState("stalled");
      log::Info("analysis: no frames, subscribing again", {{"did", did_}});
      return 1;  // wait Backoff(0) first
    }
    clock_.SleepFor(tick, woken);
  }
}

// On the runner's task: the handler holds frames from a keyframe that
// found no camera (the first one, or one of a new codec). Take out the
// camera of the old codec, without telling the engine (the camera has not
// stopped), and add it for the new one.
void Runner::Readd() {
  PushFn old;
  std::string codec;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    if (stale_) {
      old = std::move(push_);
      push_ = nullptr;
      codec_.clear();
      stale_ = false;
    }
    if (push_ || held_n_ == 0) return;
    codec = held_[0].codec;
    gen = held_gen_;
  }
  if (old) env_->sink->Remove(did_);
  old = nullptr;
  AddToSink(codec, gen);
}

void Runner::AddToSink(const std::string& codec, uint64_t gen) {
  PushFn push;
  try {
    push = env_->sink->Add(did_, codec);
  } catch (const std::exception& e) {
    log::Warn("analysis: camera not added to the pipeline", {{"did", did_}, {"codec", codec}, log::Err(e)});
    // The next keyframe tries again: one that came during this attempt is
    // held, either in a hold of its own or behind the refused one's frames.
    std::lock_guard lock(mu_);
    if (held_gen_ == gen) DropHeldToNextKeyframeLocked();
    return;
  }
  {
    std::lock_guard lock(mu_);
    push_ = std::move(push);
    codec_ = codec;
    // The frames held since the keyframe go first, in order; the handler
    // pushes the next ones under the same lock. Held frames of another
    // codec, or none at all, leave the camera waiting for a keyframe.
    gated_ = held_n_ == 0 || held_[0].codec != codec;
    if (!gated_)
      for (size_t i = 0; i < held_n_; ++i) push_(held_[i]);
    ReleaseHeldLocked();
  }
  SetState("running");
}

void Runner::DropHeldToNextKeyframeLocked() {
  size_t k = 1;
  while (k < held_n_ && !held_[k].keyframe) ++k;
  if (k >= held_n_) {
    ReleaseHeldLocked();
    return;
  }
  std::move(held_.begin() + k, held_.begin() + held_n_, held_.begin());
  for (size_t i = held_n_ - k; i < held_n_; ++i) held_[i] = live::Frame{};
  held_n_ -= k;
  ++held_gen_;
  add_pending_.store(true);
  wake_.Signal();
}

void Runner::ReleaseHeldLocked() {
  for (size_t i = 0; i < held_n_; ++i) held_[i] = live::Frame{};
  held_n_ = 0;
}

void Runner::OnFrame(const live::Frame& f) {
  frames_.fetch_add(1, std::memory_order_relaxed);
  last_frame_ns_.store(clock_.NowNs(), std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  if (push_ && !stale_) {
    if (f.codec == codec_) {
      if (gated_ && !f.keyframe) return;
      gated_ = false;
      push_(f);
      return;
    }
    stale_ = true;  // the runner's task takes the old camera out
  }
  // No camera for this codec yet: hold the frames from a keyframe on until
  // the task has added it. Copies of a frame share its buffer and keep the
  // codec name in place, so holding allocates nothing.
  const bool continues = held_n_ > 0 && f.codec == held_[0].codec;
  if (continues && held_n_ < held_.size()) {
    held_[held_n_++] = f;
  } else if (f.keyframe) {
    ReleaseHeldLocked();  // a new codec, or too long a wait: start again here
    ++held_gen_;
    held_[held_n_++] = f;
    add_pending_.store(true);
    wake_.Signal();
  } else if (continues) {
    ReleaseHeldLocked();  // full: frames resume at the next keyframe
  }
}

void Runner::Detach(bool stopped) {
  PushFn push;
  {
    std::lock_guard lock(mu_);
    push = std::move(push_);
    push_ = nullptr;
    codec_.clear();
    stale_ = gated_ = false;
    ReleaseHeldLocked();
  }
  if (!push) return;
  env_->sink->Remove(did_);
  push = nullptr;
  if (stopped) env_->stopped->Call(did_);
}

void Runner::RunHD(std::stop_token stop) {
  std::stop_callback wake_on_stop(stop, [this] { hd_wake_.Signal(); });
  const Millis stall = env_->stall_after;
  bool wish = false;
  live::Subscription sub;
  bool subscribed = false;
  int64_t grace_at = 0, next_tick = 0;  // Unix ms; grace 0: not running

  auto subscribe = [&] {
    std::shared_ptr<live::Stream> stream;
    try {
      stream = env_->hd_source(did_);
    } catch (...) {
      return;  // tried again at the next tick
    }
    if (!stream) return;
    hd_first_.store(true);
    try {
      sub = stream->Subscribe([this](const live::Frame& f) { OnHDFrame(f); }, /*replay=*/true);
    } catch (...) {
      log::Info("analysis: HD stream not reachable, faces from SD", {{"did", did_}});
      return;
    }
    if (stop.stop_requested()) {
      sub.unsubscribe();
      sub = {};
      return;
    }
    const int64_t now = clock_.NowNs();
    hd_last_ns_.store(now);
    subscribed = true;
    hd_subscribed_.store(true);
    hd_subs_.fetch_add(1);
    hd_sub_lat_ns_.store(now - hd_wish_ns_.load());
    log::Info("analysis: HD stream subscribed for faces", {{"did", did_}});
  };
  auto release = [&] {
    sub.unsubscribe();
    sub = {};
    subscribed = false;
    hd_subscribed_.store(false);
    env_->sink->ReleaseHD(did_);
  };

  while (!stop.stop_requested()) {
    const std::stop_token woken = hd_wake_.Arm();
    std::optional<bool> w;
    {
      std::lock_guard lock(wish_mu_);
      w.swap(wish_);
    }
    const int64_t now = clock_.NowMs();
    if (w && *w != wish) {
      wish = *w;
      if (wish) {
        grace_at = 0;
        hd_wish_ns_.store(clock_.NowNs());
        if (!subscribed) subscribe();
        next_tick = now + kHDTick.count();
      } else if (subscribed) {
        grace_at = now + env_->hd_grace.count();
      }
    }
    if (grace_at != 0 && now >= grace_at) {
      grace_at = 0;
      if (!wish && subscribed) {
        release();
        log::Info("analysis: HD stream released", {{"did", did_}});
      }
    }
    if (wish && now >= next_tick) {
      next_tick = now + kHDTick.count();
      if (!subscribed) {
        subscribe();
      } else if (clock_.NowNs() - hd_last_ns_.load() > std::chrono::nanoseconds(stall).count()) {
        release();
        subscribe();
      }
    }
    if (w) continue;  // look at the slot again before sleeping
    int64_t until = 0;
    if (grace_at != 0) until = grace_at;
    if (wish) until = until == 0 ? next_tick : std::min(until, next_tick);
    if (until == 0)
      clock_.SleepFor(kIdle, woken);
    else
      clock_.SleepUntil(until, woken);
  }
  if (subscribed) release();
  hd_ended_.store(true);
  hd_ended_.notify_all();
}

void Runner::OnHDFrame(const live::Frame& f) {
  hd_frames_.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = clock_.NowNs();
  hd_last_ns_.store(now, std::memory_order_relaxed);
  if (hd_first_.exchange(false)) hd_first_lat_ns_.store(now - hd_wish_ns_.load());
  env_->sink->PushHD(did_, f);
}

}  // namespace tavrel::analysis
