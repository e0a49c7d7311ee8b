#include "live/stream.h"

#include <algorithm>

#include "base/log.h"
#include "live/frame_hub.h"
#include "live/scrub.h"
#include "live/timer_queue.h"
#include "live/wake.h"

namespace tavrel::live {
namespace {

constexpr base::Millis kWatchdogTick{1000};
constexpr base::Millis kStartGrace{2000};
constexpr base::Millis kPrewarmWait{6000};

std::string CodecList(const std::vector<Media>& medias, Direction direction) {
  std::string out;
  for (const Media& m : medias) {
    if (m.direction != direction) continue;
    for (const Codec& c : m.codecs) {
      if (!out.empty()) out += ", ";
      out += m.kind + ":" + c.PrintName();
    }
  }
  return out;
}

}  // namespace

// The outcome of one run of a producer's Start, filled by its own thread.
struct Stream::RunState {
  std::mutex mu;
  std::exception_ptr result;
  std::stop_source done;  // stopped once Start has returned
};

base::Millis ReconnectBackoff(int attempt) {
  if (attempt < 5) return base::Millis(1000);
  if (attempt < 10) return base::Millis(5000);
  if (attempt < 20) return base::Millis(10000);
  return base::Millis(30000);
}

Stream::Stream(DialFn dial, base::Clock& clock) : dial_(std::move(dial)), clock_(clock) {}

std::shared_ptr<Stream> Stream::New(DialFn dial, base::Clock& clock) {
  return std::shared_ptr<Stream>(new Stream(std::move(dial), clock));
}

Stream::~Stream() {
  std::vector<WorkerThread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
    gen_stop_.request_stop();
  }
  // A worker holds the stream while it runs, so the last one may be the
  // thread destroying it; the others are ending and are joined.
  for (auto& w : workers)
    if (w.thread.get_id() == std::this_thread::get_id()) w.thread.detach();
}

void Stream::SetStatus(const std::function<void(StreamStatus&)>& edit) {
  StreamStatus copy;
  bool changed;
  {
    std::lock_guard lock(st_mu_);
    const StreamStatus old = status_;
    edit(status_);
    if (status_.state != old.state) status_.since_ms = clock_.NowMs();
    changed = !(status_ == old);
    copy = status_;
  }
  if (changed && on_status) on_status(copy);
}

StreamStatus Stream::Status() const {
  std::lock_guard lock(st_mu_);
  StreamStatus s = status_;
  if (s.state.empty()) s.state = "idle";
  return s;
}

std::shared_ptr<Producer> Stream::CurrentProducer() const {
  std::lock_guard lock(mu_);
  return prod_;
}

bool Stream::RequestKeyframe() {
  auto requester = std::dynamic_pointer_cast<KeyframeRequester>(CurrentProducer());
  if (!requester) return false;
  try {
    requester->RequestKeyframe();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::stop_token Stream::DialToken() {
  std::lock_guard lock(dial_mu_);
  return dial_stop_.get_token();
}

void Stream::AddConsumer(const std::shared_ptr<Consumer>& consumer) {
  const std::stop_token cancel = DialToken();
  std::unique_lock lock(mu_, std::defer_lock);
  for (;;) {
    if (!WaitGate(gate.get(), cancel)) throw Error(kErrStreamClosed);
    lock.lock();
    if (!IsShut(gate.get()).first) break;
    lock.unlock();
  }
  if (retired_) throw Error(kErrStreamReplaced);
  bool dialled = false;
  if (!prod_) {
    SetStatus([](StreamStatus& s) { s.state = "connecting"; });
    std::shared_ptr<Producer> producer;
    try {
      producer = dial_(cancel);
      if (!producer) throw Error(kErrNoConnection);
    } catch (const std::exception&) {
      const std::string cleaned = CleanError(std::current_exception());
      SetStatus([&](StreamStatus& s) {
        s.state = "idle";
        s.last_error = cleaned;
      });
      throw;
    }
    Guard(producer);
    prod_ = std::move(producer);
    active_ = true;
    dialled = true;
  }
  if (Bind(consumer) > 0) {
    consumers_.push_back(consumer);
    if (dialled) {
      SetStatus([](StreamStatus& s) {
        s.state = "online";
        s.retries = 0;
        s.reconnects = 0;
      });
      StartWorker(prod_);
    }
    return;
  }
  Error err = CodecsError(consumer);
  if (consumers_.empty()) StopLocked();
  throw err;
}

int Stream::Bind(const std::shared_ptr<Consumer>& consumer) {
  int bound = 0;
  const std::vector<Media> offered = prod_->Medias();
  for (const Media& wanted : consumer->Medias()) {
    if (wanted.direction != Direction::kSendOnly) continue;
    for (const Media& media : offered) {
      const auto match = MatchMedia(media, wanted);
      if (!match) continue;
      auto receiver = prod_->Track(media, match->first);
      if (!receiver) continue;
      try {
        std::unique_lock fan(fan_);
        consumer->AddTrack(wanted, match->second, receiver);
      } catch (const std::exception&) {
        continue;
      }
      if (std::find(receivers_.begin(), receivers_.end(), receiver) == receivers_.end()) receivers_.push_back(receiver);
      ++bound;
      break;
    }
  }
  return bound;
}

void Stream::Guard(const std::shared_ptr<Producer>& producer) {
  std::vector<Receiver*> wrapped;
  for (const Media& media : producer->Medias()) {
    if (media.direction != Direction::kRecvOnly) continue;
    const bool video = media.kind == "video";
    for (const Codec& codec : media.codecs) {
      auto receiver = producer->Track(media, codec);
      if (!receiver || std::find(wrapped.begin(), wrapped.end(), receiver.get()) != wrapped.end()) continue;
      wrapped.push_back(receiver.get());
      receiver->SetInput([this, inner = receiver->input(), video](const Packet& p) {
        if (video) last_video_ms_.store(clock_.NowMs(), std::memory_order_relaxed);
        std::shared_lock fan(fan_);
        inner(p);
      });
    }
  }
}

void Stream::DetachReceivers() {
  std::unique_lock fan(fan_);
  for (auto& r : receivers_) {
    auto fresh = std::make_shared<Receiver>(r->media(), r->codec());
    fresh->TakeChildren(*r);
    r = std::move(fresh);
  }
}

void Stream::RemoveConsumer(const std::shared_ptr<Consumer>& consumer) {
  std::lock_guard lock(mu_);
  auto it = std::find(consumers_.begin(), consumers_.end(), consumer);
  if (it == consumers_.end()) return;
  consumers_.erase(it);
  {
    std::unique_lock fan(fan_);
    consumer->Stop();
  }
  if (consumers_.empty()) StopLocked();
}

void Stream::Close() {
  {
    std::lock_guard dial(dial_mu_);
    dial_stop_.request_stop();  // a first dial in progress gives up
    dial_stop_ = std::stop_source();
  }
  std::vector<WorkerThread> workers;
  {
    std::lock_guard lock(mu_);
    auto consumers = std::move(consumers_);
    consumers_.clear();
    {
      std::unique_lock fan(fan_);
      for (const auto& c : consumers) c->Stop();
    }
    StopLocked();
    workers.swap(workers_);
  }
  // The workers see the new generation and end; once Close returns nothing
  // of this stream runs in the background (its warm-hold timer aside).
  for (auto& w : workers)
    if (w.thread.get_id() == std::this_thread::get_id()) w.thread.detach();
}

void Stream::Retire() {
  retired_ = true;
  Close();
}

bool Stream::Interrupt() {
  std::lock_guard lock(mu_);
  if (!prod_) return false;
  DetachReceivers();
  prod_->Stop();
  return true;
}

void Stream::StopLocked() {
  ++gen_;
  gen_stop_.request_stop();
  gen_stop_ = std::stop_source();
  if (prod_) {
    prod_->Stop();
    prod_.reset();
  }
  active_ = false;
  receivers_.clear();
  {
    std::lock_guard hub(hub_mu_);
    hub_.reset();
  }
  SetStatus([](StreamStatus& s) {
    s.state = "idle";
    s.retries = 0;
  });
}

void Stream::StartWorker(std::shared_ptr<Producer> producer) {
  std::erase_if(workers_, [](WorkerThread& w) {
    return w.done->load() && w.thread.get_id() != std::this_thread::get_id();  // joined on erase
  });
  const uint64_t gen = gen_;
  const std::stop_token stop = gen_stop_.get_token();
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back({done, std::jthread([self = shared_from_this(), producer = std::move(producer), gen, stop, done] {
                        self->Worker(producer, gen, stop);
                        done->store(true);
                      })});
}

void Stream::Worker(std::shared_ptr<Producer> producer, uint64_t gen, std::stop_token stop) {
  while (producer) {
    const std::exception_ptr err = Run(producer, gen, stop);
    {
      std::lock_guard lock(mu_);
      if (gen_ != gen) return;
    }
    if (ReleaseIdleHold()) {
      // Consumers other than the frame tap (a viewer's track, an audio tap)
      // still want the camera: go on reconnecting for them.
      std::lock_guard lock(mu_);
      if (gen_ != gen) return;
    }
    if (const auto pause = IsShut(gate.get()); pause.first) {
      const std::string& why = pause.second;
      log::Info("tavrel: stream paused", {{"why", why}});
      SetStatus([&](StreamStatus& s) {
        s.state = "reconnecting";
        s.retries = 0;
        s.last_error = "paused: " + why;
      });
    } else {
      log::Warn("tavrel: stream lost, reconnecting", {{"err", Scrub(err)}});
      const std::string cleaned = CleanError(err);
      SetStatus([&](StreamStatus& s) {
        s.state = "reconnecting";
        s.retries = 0;
        s.last_error = cleaned;
      });
    }
    producer = Reconnect(gen, stop);
  }
}

std::exception_ptr Stream::Run(const std::shared_ptr<Producer>& producer, uint64_t gen, std::stop_token stop) {
  last_video_ms_ = clock_.NowMs();
  auto run = std::make_shared<RunState>();
  std::thread([producer, run] {
    std::exception_ptr result;
    try {
      producer->Start();
    } catch (...) {
      result = std::current_exception();
    }
    std::lock_guard lock(run->mu);
    run->result = result;
    run->done.request_stop();
  }).detach();
  auto finished = [&] { return run->done.stop_requested(); };
  auto result = [&] {
    std::lock_guard lock(run->mu);
    return run->result;
  };
  for (;;) {
    SleepUnless(clock_, kWatchdogTick, run->done.get_token(), stop);
    if (finished()) return result();
    if (stop.stop_requested()) return nullptr;  // the stream moved on; the worker ends
    if (clock_.NowMs() - last_video_ms_.load() < kNoVideoTimeout.count()) continue;
    std::unique_lock lock(mu_);
    if (gen_ == gen && prod_ == producer) {
      DetachReceivers();
      producer->Stop();
      lock.unlock();
      SleepUnless(clock_, kStartGrace, run->done.get_token(), stop);
      return std::make_exception_ptr(Error(kErrNoVideo));
    }
    lock.unlock();
    while (!finished() && !stop.stop_requested()) SleepUnless(clock_, std::chrono::hours(1), run->done.get_token(), stop);
    return result();
  }
}

std::shared_ptr<Producer> Stream::Reconnect(uint64_t gen, std::stop_token stop) {
  for (int attempt = 0;;) {
    if (!WaitGate(gate.get(), stop)) return nullptr;
    {
      std::lock_guard lock(mu_);
      if (gen_ != gen) return nullptr;
    }
    const std::stop_token woken = Woken();
    std::shared_ptr<Producer> fresh;
    std::exception_ptr err;
    try {
      fresh = dial_(stop);
      if (!fresh) throw Error(kErrNoConnection);
    } catch (...) {
      err = std::current_exception();
    }
    std::unique_lock lock(mu_);
    if (gen_ != gen) {
      lock.unlock();
      if (fresh) fresh->Stop();
      return nullptr;
    }
    if (fresh) {
      Guard(fresh);
      {
        std::unique_lock fan(fan_);
        for (const Media& media : fresh->Medias()) {
          if (media.direction != Direction::kRecvOnly) continue;
          bool moved = false;
          for (auto& r : receivers_) {
            for (const Codec& c : media.codecs) {
              if (!r->codec().Accepts(c)) continue;
              if (auto next = fresh->Track(media, c)) {
                next->TakeChildren(*r);
                r = std::move(next);
                moved = true;
              }
              break;
            }
            if (moved) break;
          }
        }
      }
      if (prod_) prod_->Stop();
      prod_ = fresh;
      lock.unlock();
      log::Info("tavrel: stream reconnected", {{"retries", attempt}});
      SetStatus([](StreamStatus& s) {
        s.state = "online";
        s.retries = 0;
        s.reconnects++;
      });
      return fresh;
    }
    lock.unlock();
    const std::string cleaned = CleanError(err);
    SetStatus([&](StreamStatus& s) {
      s.retries = attempt + 1;
      s.last_error = cleaned;
    });
    log::Write(attempt == 0 ? log::Level::kInfo : log::Level::kDebug, "tavrel: reconnect failed",
               {{"retry", attempt}, {"err", Scrub(err)}});
    SleepUnless(clock_, ReconnectBackoff(attempt), woken, stop);
    attempt = woken.stop_requested() ? 0 : attempt + 1;
  }
}

Error Stream::CodecsError(const std::shared_ptr<Consumer>& consumer) const {
  return ErrorWithDetail(kErrCodecsNotMatched, "camera sends [" + CodecList(prod_->Medias(), Direction::kRecvOnly) +
                                                   "], consumer accepts [" +
                                                   CodecList(consumer->Medias(), Direction::kSendOnly) + "]");
}

// Frames.

std::shared_ptr<FrameHub> Stream::CurrentHub() const {
  std::lock_guard lock(hub_mu_);
  return hub_;
}

TimerQueue& Stream::Timers() {
  std::lock_guard lock(hub_mu_);
  if (!timers_) timers_ = std::make_unique<TimerQueue>(clock_);
  return *timers_;
}

std::pair<Subscription, std::shared_ptr<FrameHub>> Stream::SubscribeOnHub(FrameSubscriber fn, bool replay,
                                                                          bool require_running) {
  for (;;) {
    std::shared_ptr<FrameHub> hub;
    {
      std::lock_guard lock(hub_mu_);
      if (!hub_ || hub_->closed()) {
        if (require_running) throw Error(kErrStreamNotRunning);
        hub_ = std::make_shared<FrameHub>(weak_from_this(), clock_);
      }
      hub = hub_;
    }
    if (auto sub = hub->Subscribe(fn, replay, require_running)) return {std::move(*sub), hub};
  }
}

Subscription Stream::Subscribe(FrameSubscriber fn, bool replay, bool require_running) {
  return SubscribeOnHub(std::move(fn), replay, require_running).first;
}

bool Stream::Prewarm(base::Millis d) {
  auto keyframe = std::make_shared<std::stop_source>();
  auto [sub, hub] = SubscribeOnHub([keyframe](const Frame& f) {
    if (f.keyframe) keyframe->request_stop();
  }, true, false);
  SleepUnless(clock_, kPrewarmWait, keyframe->get_token());
  hub->HoldAtLeast(clock_.NowMs() + d.count());
  sub.unsubscribe();
  return sub.running;
}

int64_t Stream::WarmUntilMs() const {
  auto hub = CurrentHub();
  return hub && !hub->closed() ? hub->held_ms() : 0;
}

bool Stream::Replay(const FrameSubscriber& fn, bool keyframe_only) {
  auto hub = CurrentHub();
  return hub && hub->Replay(fn, keyframe_only);
}

std::optional<Frame> Stream::LastKeyframe() const {
  auto hub = CurrentHub();
  return hub ? hub->LastKeyframe() : std::nullopt;
}

bool Stream::ReleaseIdleHold() {
  auto hub = CurrentHub();
  return hub && hub->ReleaseIdleHold();
}

}  // namespace tavrel::live
