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

Stream::Stream(DialFn dial, StreamOptions options, base::Clock& clock)
    : dial_(std::move(dial)), options_(std::move(options)), clock_(clock) {}

std::shared_ptr<Stream> Stream::New(DialFn dial, StreamOptions options, base::Clock& clock) {
  return std::shared_ptr<Stream>(new Stream(std::move(dial), std::move(options), clock));
}

Stream::~Stream() {
  {
    std::lock_guard lock(mu_);
    gen_stop_.request_stop();
  }
  // A worker holds the stream while it runs, so the last one may be the
  // thread destroying it (the task group lets that one go); the others are
  // ending and are joined.
  workers_.StopAndJoin();
  starters_.StopAndJoin();
}

// An observer that is slow for long would otherwise make the backlog grow
// with every reconnect attempt; the oldest changes go first.
constexpr size_t kMaxUnsentStatuses = 64;

void Stream::RecordStatus(const std::function<void(StreamStatus&)>& edit) {
  std::lock_guard lock(st_mu_);
  const StreamStatus old = status_;
  edit(status_);
  if (status_.state != old.state) status_.since_ms = clock_.NowMs();
  if (status_ == old || !options_.on_status) return;
  StreamStatus copy = status_;
  copy.dropped_frames = dropped_frames_.load(std::memory_order_relaxed);
  if (unsent_.size() >= kMaxUnsentStatuses) unsent_.pop_front();
  unsent_.push_back(std::move(copy));
}

void Stream::SendStatuses() {
  std::unique_lock lock(st_mu_);
  if (sending_) return;  // that thread delivers ours too, in order
  sending_ = true;
  while (!unsent_.empty()) {
    const StreamStatus next = std::move(unsent_.front());
    unsent_.pop_front();
    lock.unlock();
    options_.on_status(next);
    lock.lock();
  }
  sending_ = false;
}

StreamStatus Stream::Status() const {
  std::lock_guard lock(st_mu_);
  StreamStatus s = status_;
  s.dropped_frames = dropped_frames_.load(std::memory_order_relaxed);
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
  const auto closed = [&] { return Error(retired_ ? kErrStreamReplaced : kErrStreamClosed); };
  for (;;) {
    if (!WaitGate(options_.gate.get(), cancel)) throw closed();
    std::unique_lock lock(mu_);
    if (IsShut(options_.gate.get()).first) continue;  // shut again meanwhile
    if (retired_) throw Error(kErrStreamReplaced);
    if (prod_) return AddConsumerLocked(consumer, false, lock);
    if (!dialling_) return DialFirst(consumer, cancel, lock);
    // Another consumer's first dial is on its way: bind to what it brings
    // (or dial again when it failed).
    if (!dial_done_.wait(lock, cancel, [&] { return !dialling_; })) throw closed();
  }
}

std::pair<std::shared_ptr<Producer>, std::exception_ptr> Stream::Dial(std::stop_token cancel) {
  try {
    auto producer = dial_(cancel);
    if (!producer) throw Error(kErrNoConnection);
    return {std::move(producer), nullptr};
  } catch (...) {
    return {nullptr, std::current_exception()};
  }
}

void Stream::DialFirst(const std::shared_ptr<Consumer>& consumer, std::stop_token cancel,
                       std::unique_lock<std::mutex>& lock) {
  dialling_ = true;
  const uint64_t gen = gen_;
  RecordStatus([](StreamStatus& s) { s.state = StreamState::kConnecting; });
  lock.unlock();
  SendStatuses();
  auto [producer, failed] = Dial(cancel);
  lock.lock();
  dialling_ = false;
  dial_done_.notify_all();
  if (gen_ != gen || cancel.stop_requested()) {  // closed while dialling: nobody wants this connection
    lock.unlock();
    if (producer) producer->Stop();
    if (failed) std::rethrow_exception(failed);
    throw Error(retired_ ? kErrStreamReplaced : kErrStreamClosed);
  }
  if (failed) {
    const std::string cleaned = CleanError(failed);
    RecordStatus([&](StreamStatus& s) {
      s.state = StreamState::kIdle;
      s.last_error = cleaned;
    });
    lock.unlock();
    SendStatuses();
    std::rethrow_exception(failed);
  }
  Guard(producer);
  prod_ = std::move(producer);
  detached_ = false;
  active_ = true;
  AddConsumerLocked(consumer, true, lock);
}

void Stream::AddConsumerLocked(const std::shared_ptr<Consumer>& consumer, bool dialled,
                               std::unique_lock<std::mutex>& lock) {
  if (BindLocked(consumer) > 0) {
    consumers_.push_back(consumer);
    if (dialled) {
      RecordStatus([](StreamStatus& s) {
        s.state = StreamState::kOnline;
        s.retries = 0;
        s.reconnects = 0;
      });
      StartWorker(prod_);
    }
    lock.unlock();
    SendStatuses();
    return;
  }
  Error err = CodecsError(consumer);
  if (consumers_.empty()) StopLocked();
  lock.unlock();
  SendStatuses();
  throw err;
}

namespace {

bool SameTrack(const Receiver& r, const Media& media, const Codec& codec) {
  return r.media().kind == media.kind && r.codec().name == codec.name && r.codec().clock_rate == codec.clock_rate &&
         r.codec().channels == codec.channels && r.codec().payload_type == codec.payload_type;
}

}  // namespace

std::shared_ptr<Receiver> Stream::TrackLocked(const Media& media, const Codec& codec) {
  auto receiver = prod_->Track(media, codec);
  if (!receiver || !detached_) return receiver;
  // The connection was stopped and awaits its replacement: bind to the
  // detached receiver of this track, or a new one, which the reconnect moves
  // onto the next connection (the stopped producer's own receivers are left
  // behind).
  for (const auto& r : receivers_)
    if (SameTrack(*r, media, codec)) return r;
  return std::make_shared<Receiver>(media, codec);
}

int Stream::BindLocked(const std::shared_ptr<Consumer>& consumer) {
  int bound = 0;
  const std::vector<Media> offered = prod_->Medias();
  for (const Media& wanted : consumer->Medias()) {
    if (wanted.direction != Direction::kSendOnly) continue;
    for (const Media& media : offered) {
      const auto match = MatchMedia(media, wanted);
      if (!match) continue;
      auto receiver = TrackLocked(media, match->first);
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

void Stream::DetachReceiversLocked() {
  std::unique_lock fan(fan_);
  for (auto& r : receivers_) {
    auto fresh = std::make_shared<Receiver>(r->media(), r->codec());
    fresh->TakeChildren(*r);
    r = std::move(fresh);
  }
  detached_ = true;
}

void Stream::MoveReceiversLocked(const std::shared_ptr<Producer>& fresh) {
  std::unique_lock fan(fan_);
  const std::vector<Media> medias = fresh->Medias();
  for (auto& r : receivers_) {
    bool moved = false;
    for (const Media& media : medias) {
      if (media.direction != Direction::kRecvOnly || media.kind != r->media().kind) continue;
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
  // Two old receivers may have moved onto one new one.
  std::vector<std::shared_ptr<Receiver>> unique;
  for (auto& r : receivers_)
    if (std::find(unique.begin(), unique.end(), r) == unique.end()) unique.push_back(std::move(r));
  receivers_ = std::move(unique);
}

void Stream::RemoveConsumer(const std::shared_ptr<Consumer>& consumer) {
  std::unique_lock lock(mu_);
  auto it = std::find(consumers_.begin(), consumers_.end(), consumer);
  if (it == consumers_.end()) return;
  consumers_.erase(it);
  {
    std::unique_lock fan(fan_);
    consumer->Stop();
  }
  if (consumers_.empty()) StopLocked();
  lock.unlock();
  SendStatuses();
}

void Stream::Close() {
  {
    std::lock_guard dial(dial_mu_);
    dial_stop_.request_stop();  // a first dial or gate wait in progress gives up
    dial_stop_ = std::stop_source();
  }
  {
    std::lock_guard lock(mu_);
    auto consumers = std::move(consumers_);
    consumers_.clear();
    {
      std::unique_lock fan(fan_);
      for (const auto& c : consumers) c->Stop();
    }
    StopLocked();
  }
  SendStatuses();
  // The workers see the new generation and end, and the producers they ran
  // return from Start; once Close returns nothing of this stream runs in the
  // background (its warm-hold timer aside).
  workers_.StopAndJoin();
  starters_.StopAndJoin();
}

void Stream::Retire() {
  retired_ = true;
  Close();
}

bool Stream::Interrupt() {
  std::lock_guard lock(mu_);
  if (!prod_) return false;
  DetachReceiversLocked();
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
  detached_ = false;
  active_ = false;
  receivers_.clear();
  {
    std::lock_guard hub(hub_mu_);
    hub_.reset();
  }
  RecordStatus([](StreamStatus& s) {
    s.state = StreamState::kIdle;
    s.retries = 0;
  });
}

void Stream::StartWorker(std::shared_ptr<Producer> producer) {
  const uint64_t gen = gen_;
  const std::stop_token stop = gen_stop_.get_token();
  workers_.Start([self = shared_from_this(), producer = std::move(producer), gen, stop](std::stop_token) {
    self->Worker(producer, gen, stop);
  });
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
    const auto pause = IsShut(options_.gate.get());
    if (pause.first) log::Info("tavrel: stream paused", {{"why", pause.second}});
    else log::Warn("tavrel: stream lost, reconnecting", {{"err", Scrub(err)}});
    const std::string why = pause.first ? "paused: " + pause.second : CleanError(err);
    {
      // Written only while this generation is current: a Close or a last
      // RemoveConsumer since the check above has already set "idle".
      std::lock_guard lock(mu_);
      if (gen_ != gen) return;
      RecordStatus([&](StreamStatus& s) {
        s.state = StreamState::kReconnecting;
        s.retries = 0;
        s.last_error = why;
      });
    }
    SendStatuses();
    producer = Reconnect(gen, stop);
  }
}

std::exception_ptr Stream::Run(const std::shared_ptr<Producer>& producer, uint64_t gen, std::stop_token stop) {
  last_video_ms_ = clock_.NowMs();
  auto run = std::make_shared<RunState>();
  starters_.Start([producer, run](std::stop_token) {
    std::exception_ptr result;
    try {
      producer->Start();
    } catch (...) {
      result = std::current_exception();
    }
    std::lock_guard lock(run->mu);
    run->result = result;
    run->done.request_stop();
  });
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
      DetachReceiversLocked();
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
    if (!WaitGate(options_.gate.get(), stop)) return nullptr;
    {
      std::lock_guard lock(mu_);
      if (gen_ != gen) return nullptr;
    }
    const std::stop_token woken = Woken();
    auto [fresh, err] = Dial(stop);
    std::unique_lock lock(mu_);
    if (gen_ != gen) {
      lock.unlock();
      if (fresh) fresh->Stop();
      return nullptr;
    }
    if (fresh) {
      Guard(fresh);
      MoveReceiversLocked(fresh);
      if (prod_) prod_->Stop();
      prod_ = fresh;
      detached_ = false;
      RecordStatus([](StreamStatus& s) {
        s.state = StreamState::kOnline;
        s.retries = 0;
        s.reconnects++;
      });
      lock.unlock();
      log::Info("tavrel: stream reconnected", {{"retries", attempt}});
      SendStatuses();
      return fresh;
    }
    const std::string cleaned = CleanError(err);
    RecordStatus([&](StreamStatus& s) {
      s.retries = attempt + 1;
      s.last_error = cleaned;
    });
    lock.unlock();
    SendStatuses();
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
