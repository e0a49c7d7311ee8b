#include "live/frames_slot.h"

#include "base/log.h"
#include "camid/camid.h"
#include "live/frames_slot_feed.h"
#include "live/rtc_errors.h"

namespace tavrel::live {

FramesSlot::FramesSlot(std::weak_ptr<SlotHost> host, RtcCore& core, std::string id, std::shared_ptr<FrameSink> sink,
                       std::function<void()> close_channel, std::shared_ptr<const std::atomic<bool>> replay_decode_only)
    : SlotBase(false), host_(std::move(host)), core_(core), id_(std::move(id)), close_channel_(std::move(close_channel)),
      replay_decode_only_(std::move(replay_decode_only)), sender_(std::move(sink), core.clock) {}

FramesSlot::~FramesSlot() {
  Feed::Stop(cur_);
  Feed::Stop(bridge_);
}

SlotState FramesSlot::Fresh(const std::string& did, const std::string& quality, const char* state) const {
  SlotState s;
  s.slot = id_;
  s.kind = "frames";
  s.did = did;
  s.quality = quality;
  s.state = state;
  return s;
}

void FramesSlot::RefreshLocked(SlotState& s) const {
  q_.Refresh(s, fallback_);
}

void FramesSlot::Init(const std::string& did, const std::string& quality) {
  std::lock_guard lock(mu_);
  st_ = Fresh(did, quality, "");
}

SlotState FramesSlot::Snapshot() const {
  std::lock_guard lock(mu_);
  return st_;
}

uint64_t FramesSlot::Ask() {
  std::lock_guard lock(mu_);
  return ++gen_;
}

void FramesSlot::PublishState(const SlotState& s) {
  if (auto host = host_.lock()) host->Publish(s);
}

FrameSubscriber FramesSlot::Deliver(const std::shared_ptr<Feed>& feed) {
  std::weak_ptr<FramesSlot> weak = weak_from_this();
  return [weak, feed](const Frame& f) {
    if (auto self = weak.lock()) self->OnFrame(feed, f);
  };
}

void FramesSlot::Point(const std::string& did, const std::string& quality, uint64_t gen) {
  std::lock_guard op(op_);
  auto [normal, valid] = camid::Normalize(did);
  if (!valid) normal.clear();
  std::shared_ptr<Feed> old, dropped;
  std::function<void()> unwatch;
  SlotState starting;
  bool kept_bridge = false, key_mode = false;
  int64_t at = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_ || gen_ != gen) return;  // a newer feed change won
    old = std::move(cur_);
    cur_.reset();
    kept_bridge = bridge_ && valid && bridge_->did == normal;
    if (kept_bridge) {
      st_.pending = quality;
      if (pending_at_ == 0) pending_at_ = Now();
    } else {
      dropped = std::move(bridge_);
      bridge_.reset();
      unwatch = std::move(watched_);
      watched_ = nullptr;
      st_ = Fresh(did, quality, "starting");
      meter_.Restart();
      pending_at_ = 0;
    }
    fallback_.clear();
    if (quality != fallback_q_) fails_ = 0;
    RefreshLocked(st_);
    at = req_at_ != 0 ? req_at_ : Now();
    req_at_ = 0;
    key_mode = q_.mode == "keyframe";
    starting = st_;
  }
  Feed::Stop(old);
  Feed::Stop(dropped);
  if (unwatch) unwatch();
  PublishState(starting);

  auto host = host_.lock();
  if (!host) return;
  auto feed = std::make_shared<Feed>();
  feed->gen = gen;
  feed->did = normal;
  feed->quality = quality;
  feed->key_only = key_mode;
  try {
    if (!host->HasSource()) throw StreamError(std::string(kCodeCameraNotFound), "no cameras on this connection");
    if (!valid) throw StreamError(std::string(kCodeCameraNotFound), "bad camera id");
    feed->stream = host->Source(normal, quality);
    if (!feed->stream) throw StreamError(std::string(kCodeCameraNotFound), "no such camera, or not enabled");
  } catch (...) {
    return Fail(gen, normal, quality, std::current_exception());
  }

  bool bridged = kept_bridge;
  if (!bridged && quality != "sd" && !feed->stream->LastKeyframe()) {
    bridged = BridgeSD(gen, normal, quality, feed->stream) != nullptr;
    if (bridged) {
      std::lock_guard lock(mu_);
      if (gen_ == gen && pending_at_ == 0) pending_at_ = Now();
    }
  }
  if (!bridged) {
    std::lock_guard send(send_mu_);
    sender_.Reset(normal, quality, feed->stream->options().playback_clock, key_mode, replay_decode_only_->load());
  }
  {
    std::lock_guard lock(mu_);
    if (gen_ == gen) {
      start_ = std::make_unique<PendingStart>();
      start_->feed = feed;
      start_->at = at;
      start_->rec = {.slot = id_, .did = normal, .quality = quality, .at_ms = at};
    }
  }

  Subscription sub;
  try {
    sub = feed->stream->Subscribe(Deliver(feed), true);
  } catch (...) {
    return Fail(gen, normal, quality, std::current_exception());
  }
  feed->SetUnsub(std::move(sub.unsubscribe));

  bool ask_keyframe = false, watch = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || gen_ != gen) {
      old = feed;  // a newer change or a close won
    } else {
      old = nullptr;
      cur_ = feed;
      watch = !kept_bridge;
      ask_keyframe = !feed->keyed;
      if (start_ && start_->feed == feed) {
        auto& r = start_->rec;
        start_->connected = true;
        r.connect_ms = Now() - start_->at;
        r.bridged = r.bridged || bridge_ != nullptr;
        r.source = StartSource(sub.running, sub.idle, sub.replayed);
        FinishStartLocked("");
      }
    }
  }
  if (old) return Feed::Stop(old);
  if (watch) {
    auto stop = host->Watch(normal);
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

void FramesSlot::Fail(uint64_t gen, const std::string& did, const std::string& quality,
                      const std::exception_ptr& error) {
  std::string code = StreamErrorCode(error);
  std::string message = ViewerMessage(error);
  if (code != kCodeBusy && code != kCodeCameraNotFound && code != kCodeNotSignedIn) code = kCodeCameraOffline;
  SlotState s;
  std::shared_ptr<Feed> abandoned;
  {
    std::lock_guard lock(mu_);
    if (closed_ || gen_ != gen) return;
    if (bridge_) {
      // The wanted quality failed while the bridge plays: keep showing it.
      abandoned = BridgeBecomesCurrentLocked();
      FallbackLocked(quality, message);
      FinishStartLocked(fallback_);
      s = st_;
    } else {
      FinishStartLocked(code);
    }
  }
  if (!s.slot.empty()) {
    Feed::Stop(abandoned);
    log::Info("tavrel: slot start failed, bridge kept", {{"slot", id_}, {"did", did}, {"quality", quality}});
    return PublishState(s);
  }
  {
    std::lock_guard send(send_mu_);
    sender_.Notice({.type = "error", .code = code, .message = message});
  }
  {
    std::lock_guard lock(mu_);
    if (closed_ || gen_ != gen) return;
    st_ = Fresh(did, quality, "error");
    RefreshLocked(st_);
    st_.code = code;
    st_.message = message;
    s = st_;
  }
  log::Warn("tavrel: slot pointing failed", {{"slot", id_}, {"did", did}, {"code", code}, {"error", message}});
  PublishState(s);
}

void FramesSlot::OnFrame(const std::shared_ptr<Feed>& feed, const Frame& frame) {
  SlotState s;
  bool publish = false, write_ok = true;
  {
    std::lock_guard send(send_mu_);
    std::shared_ptr<Feed> ended;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      bool from_bridge = feed == bridge_;
      if (!from_bridge) {
        if (feed->gen != gen_) return;  // a late frame of an older feed
        if (bridge_) {
          if (!frame.keyframe) return;  // the bridge plays until a keyframe
          ended = std::move(bridge_);
          bridge_.reset();
        }
      }
      if (ended) {
        st_.quality = feed->quality;
        st_.pending.clear();
        st_.message.clear();
        st_.width = st_.height = 0;
        meter_.size_taken = false;
        pending_at_ = 0;
        fails_ = 0;
        RefreshLocked(st_);
        publish = true;
      }
      publish = meter_.Count(st_, frame, Now()) || publish;
      if (frame.keyframe && !from_bridge) {
        feed->keyed = true;
        if (start_ && start_->feed == feed && !start_->keyed) {
          start_->keyed = true;
          start_->rec.keyframe_ms = std::max<int64_t>(1, Now() - start_->at);
          FinishStartLocked("");
        }
      }
      s = st_;
      if (ended) {
        sender_.Reset(feed->did, feed->quality, feed->stream->options().playback_clock, feed->key_only,
                      replay_decode_only_->load());
      }
    }
    // Never stop a feed here: its unsubscribe would wait for this delivery.
    if (ended) core_.tasks.Post([ended] { Feed::Stop(ended); });
    write_ok = sender_.Write(frame);
  }
  if (!write_ok && close_channel_) close_channel_();
  if (publish) PublishState(s);
}

void FramesSlot::Tick(int64_t now_ms) {
  SlotState s;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !meter_.Tick(st_, now_ms)) return;
    s = st_;
  }
  PublishState(s);
  HandoverTick(now_ms);
}

void FramesSlot::Close(bool publish) {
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
  Release(0);  // after a running pointing
  if (publish) PublishState(s);
}

void FramesSlot::SetReplayDecodeOnly(bool on) {
  std::lock_guard send(send_mu_);
  sender_.SetReplayDecodeOnly(on);
}

base::Millis FramesSlot::QueueDelay() {
  std::lock_guard send(send_mu_);
  return sender_.Delay();
}

}  // namespace tavrel::live
