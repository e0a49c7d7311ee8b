#include "live/video_slot.h"

#include "base/log.h"
#include "camid/camid.h"
#include "live/rtc_errors.h"

namespace tavrel::live {

// One binding of the slot to a stream: the accounting subscription and the
// track's place in the stream's fanout. Stopped once; parts that arrive
// after the stop are released at once.
struct VideoSlot::Feed {
  uint64_t gen = 0;
  std::string did, quality;
  std::shared_ptr<Stream> stream;
  bool keyframe_seen = false;  // under the slot's mu_

  std::mutex mu;  // guards the fields below
  bool stopped = false;
  std::function<void()> unsub;
  std::shared_ptr<VideoFanout> fanout;
  std::shared_ptr<FanoutSink> sink;
  std::shared_ptr<AudioFanout> audio;
  std::shared_ptr<webrtc::LocalTrack> audio_track;

  // False when the feed was already stopped (the caller releases them).
  bool Keep(std::function<void()> u, std::shared_ptr<VideoFanout> f, std::shared_ptr<FanoutSink> s) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    if (u) unsub = std::move(u);
    if (f) {
      fanout = std::move(f);
      sink = std::move(s);
    }
    return true;
  }
  bool KeepAudio(std::shared_ptr<AudioFanout> a, std::shared_ptr<webrtc::LocalTrack> t) {
    std::lock_guard lock(mu);
    if (stopped) return false;
    audio = std::move(a);
    audio_track = std::move(t);
    return true;
  }
  void Stop() {
    std::function<void()> u;
    std::shared_ptr<VideoFanout> f;
    std::shared_ptr<FanoutSink> s;
    std::shared_ptr<AudioFanout> a;
    std::shared_ptr<webrtc::LocalTrack> t;
    {
      std::lock_guard lock(mu);
      stopped = true;
      u = std::move(unsub);
      f = std::move(fanout);
      s = std::move(sink);
      a = std::move(audio);
      t = std::move(audio_track);
    }
    if (a) a->Remove(t);
    if (f) f->Remove(s);
    if (u) u();
  }
};

SlotState VideoSlot::Fresh(const std::string& did, const std::string& quality, const char* state) const {
  SlotState s;
  s.slot = id_;
  s.kind = "track";
  s.did = did;
  s.quality = quality;
  s.state = state;
  return s;
}

VideoSlot::VideoSlot(std::weak_ptr<SlotHost> host, RtcCore& core, std::string id,
                     std::shared_ptr<webrtc::LocalTrack> track, std::string no_track_reason,
                     std::shared_ptr<webrtc::LocalTrack> audio)
    : SlotBase(true),
      host_(std::move(host)),
      core_(core),
      id_(std::move(id)),
      track_(std::move(track)),
      no_track_reason_(std::move(no_track_reason)),
      audio_(std::move(audio)) {}

VideoSlot::~VideoSlot() {
  if (cur_) cur_->Stop();
}

void VideoSlot::Init(const std::string& did, const std::string& quality) {
  std::lock_guard lock(mu_);
  st_ = Fresh(did, quality, "");
}

SlotState VideoSlot::Snapshot() const {
  std::lock_guard lock(mu_);
  return st_;
}

SlotTile VideoSlot::TakeTile() {
  std::lock_guard lock(mu_);
  return {.bitrate = st_.bitrate, .sent = st_.fps};
}

void VideoSlot::PublishState(const SlotState& s) {
  if (auto host = host_.lock()) host->Publish(s);
}

void VideoSlot::StopFeed(const std::shared_ptr<Feed>& feed) {
  if (feed) feed->Stop();
}

void VideoSlot::Point(const std::string& did, const std::string& quality, uint64_t ticket) {
  std::lock_guard op(op_);
  if (ticket < asked_.load()) return;  // a newer pointing was asked for
  uint64_t gen;
  std::shared_ptr<Feed> old;
  std::function<void()> unwatch;
  SlotState starting;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    gen = ++gen_;
    old = std::move(cur_);
    cur_.reset();
    unwatch = std::move(watched_);
    watched_ = nullptr;
    st_ = Fresh(did, quality, "starting");
    start_.reset();  // a new pointing replaces an unfinished start, unlogged
    q_.Refresh(st_, "");
    meter_.Restart();
    starting = st_;
  }
  StopFeed(old);
  if (unwatch) unwatch();
  PublishState(starting);

  auto host = host_.lock();
  if (!host) return;
  std::string normal;
  try {
    if (!host->HasSource()) throw StreamError(std::string(kCodeCameraNotFound), "no cameras on this connection");
    auto [n, valid] = camid::Normalize(did);
    if (!valid) throw StreamError(std::string(kCodeCameraNotFound), "bad camera id");
    normal = n;
    if (!track_) throw StreamError(std::string(kCodeCodecs), no_track_reason_);
  } catch (...) {
    return Fail(gen, normal, std::current_exception());
  }

  auto feed = std::make_shared<Feed>();
  feed->gen = gen;
  feed->did = normal;
  feed->quality = quality;
  {
    std::lock_guard lock(mu_);
    if (gen_ == gen) {
      const int64_t at = core_.clock.NowMs();
      start_ = std::make_unique<PendingStart>(
          PendingStart{.feed = feed, .at = at, .rec = {.slot = id_, .did = normal, .quality = quality, .at_ms = at}});
    }
  }
  std::string source;
  try {
    feed->stream = host->Source(normal, quality);
    if (!feed->stream) throw StreamError(std::string(kCodeCameraNotFound), "no such camera, or not enabled");
    std::weak_ptr<VideoSlot> weak = weak_from_this();
    Subscription sub = feed->stream->Subscribe(
        [weak, feed](const Frame& f) {
          if (auto self = weak.lock()) self->OnFrame(feed, f);
        },
        false);
    source = StartSource(sub.running, sub.idle, sub.replayed);
    if (!feed->Keep(std::move(sub.unsubscribe), nullptr, nullptr)) return;

    auto sink = std::make_shared<FanoutSink>();
    sink->track = track_;
    sink->on_mismatch = [weak, gen, normal, this_core = &core_](const std::string& codec) {
      this_core->tasks.Post([weak, gen, normal, codec] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<Feed> feed;
        {
          std::lock_guard lock(self->mu_);
          if (self->gen_ != gen) return;
          feed = std::move(self->cur_);
          self->cur_.reset();
        }
        self->StopFeed(feed);
        self->Fail(gen, normal,
                   std::make_exception_ptr(StreamError(
                       std::string(kCodeCodecs), "the camera sends " + codec + ", which the viewer did not offer")));
      });
    };
    auto fanout = core_.FanoutFor(feed->stream);
    fanout->Add(sink);
    if (!feed->Keep(nullptr, fanout, sink)) {
      fanout->Remove(sink);
      return;
    }
    if (audio_) {
      // Sound is an extra: a camera without it still shows its picture.
      auto audio = core_.AudioFanoutFor(feed->stream);
      if (audio->Add(audio_) && !feed->KeepAudio(audio, audio_)) audio->Remove(audio_);
    }
  } catch (...) {
    StopFeed(feed);
    return Fail(gen, normal, std::current_exception());
  }

  bool ask_keyframe = false;
  std::shared_ptr<Feed> lost;
  std::shared_ptr<SlotHost> watch_host;
  {
    std::lock_guard lock(mu_);
    if (closed_ || gen_ != gen) {
      lost = feed;  // a newer pointing or a close won
    } else {
      cur_ = feed;
      ask_keyframe = !feed->keyframe_seen;
      watch_host = host;
      if (start_ && start_->feed == feed) {
        start_->connected = true;
        start_->rec.connect_ms = core_.clock.NowMs() - start_->at;
        start_->rec.source = source;
        FinishStartLocked("");
      }
    }
  }
  if (lost) return StopFeed(lost);
  if (watch_host) {
    auto stop = watch_host->Watch(normal);
    std::lock_guard lock(mu_);
    if (gen_ == gen && !closed_) {
      watched_ = std::move(stop);
      stop = nullptr;
    }
    if (stop) stop();
  }
  if (ask_keyframe && feed->stream->RequestKeyframe()) {
    std::lock_guard lock(mu_);
    if (start_ && start_->feed == feed) start_->rec.keyframe_asked = true;
  }
}

void VideoSlot::FinishStartLocked(const std::string& error) {
  FinishStart(start_, error, core_.clock.NowMs(), core_.starts);
}

void VideoSlot::Fail(uint64_t gen, const std::string& did, const std::exception_ptr& error) {
  std::string code = StreamErrorCode(error);
  std::string message = ViewerMessage(error);
  SlotState s;
  {
    std::lock_guard lock(mu_);
    if (gen_ != gen || closed_) return;
    s = Fresh(did, st_.quality, "error");
    q_.Refresh(s, "");
    s.code = code;
    s.message = message;
    st_ = s;
    FinishStartLocked(code);
  }
  log::Warn("tavrel: slot pointing failed", {{"slot", id_}, {"did", did}, {"code", code}, {"error", message}});
  PublishState(s);
}

void VideoSlot::OnFrame(const std::shared_ptr<Feed>& feed, const Frame& frame) {
  SlotState s;
  bool publish = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || feed->gen != gen_) return;  // a late frame of an older feed
    if (frame.keyframe) {
      feed->keyframe_seen = true;
      if (start_ && start_->feed == feed && !start_->keyed) {
        start_->keyed = true;
        start_->rec.keyframe_ms = std::max<int64_t>(1, core_.clock.NowMs() - start_->at);
        FinishStartLocked("");
      }
    }
    publish = meter_.Count(st_, frame, core_.clock.NowMs());
    s = st_;
  }
  if (publish) PublishState(s);
}

void VideoSlot::Tick(int64_t now_ms) {
  SlotState s;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !meter_.Tick(st_, now_ms)) return;
    s = st_;
  }
  PublishState(s);
}

void VideoSlot::Close(bool publish) {
  SlotState s;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    ++gen_;
    MarkClosed(st_);
    FinishStartLocked("closed");
    s = st_;
  }
  std::shared_ptr<Feed> feed;
  std::function<void()> unwatch;
  {
    std::lock_guard op(op_);
    std::lock_guard lock(mu_);
    feed = std::move(cur_);
    cur_.reset();
    unwatch = std::move(watched_);
    watched_ = nullptr;
  }
  if (unwatch) unwatch();
  StopFeed(feed);
  if (publish) PublishState(s);
}

int VideoSlot::Apply(const std::string& did, bool force) {
  SlotState before, after;
  uint64_t ticket = 0;
  Effective want;
  int which;
  {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    before = st_;
    ApplyInput in = BeginApplyLocked(did, force);
    want = in.want;
    which = ApplyCase(in);
    if (which == 2 || which == 5) {
      // The feed on screen is given up: its late frames count no more.
      ++gen_;
      ticket = Ask();
      st_ = Fresh(did, want.quality, which == 2 ? "paused" : "starting");
    }
    q_.Refresh(st_, "");
    after = st_;
  }
  if (which == 2) core_.tasks.Post([self = shared_from_this(), ticket] { self->Release(ticket); });
  if (which == 5) {
    core_.tasks.Post([self = shared_from_this(), did, q = want.quality, ticket] { self->Point(did, q, ticket); });
    return which;  // Point publishes
  }
  if (which == 2 || after != before) PublishState(after);
  return which;
}

void VideoSlot::Release(uint64_t ticket) {
  std::lock_guard op(op_);
  if (ticket < asked_.load()) return;  // pointed again since
  std::shared_ptr<Feed> feed;
  std::function<void()> unwatch;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    feed = std::move(cur_);
    cur_.reset();
    unwatch = std::move(watched_);
    watched_ = nullptr;
  }
  StopFeed(feed);
  if (unwatch) unwatch();
}

}  // namespace tavrel::live
