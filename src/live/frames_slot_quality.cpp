// The quality moves of a frames slot: apply, release, keyframe requests and
// the statistics' counters.
#include "live/frames_slot.h"
#include "live/frames_slot_feed.h"

namespace tavrel::live {

int FramesSlot::Apply(const std::string& did, bool force) {
  SlotState before, after;
  std::shared_ptr<Feed> stop;
  uint64_t gen = 0;
  int which;
  {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    before = st_;
    ApplyInput in = BeginApplyLocked(did, force);
    const Effective& want = in.want;
    in.fallback_waits = !fallback_.empty() && want.quality == fallback_q_ && Now() < retry_at_;
    in.bridge_has_quality = bridge_ && bridge_->quality == want.quality;
    which = ApplyCase(in);
    switch (which) {
      case 1:
      case 3:
        RefreshLocked(st_);
        if (cur_) cur_->key_only = want.mode == "keyframe";
        break;
      case 2:
        gen = ++gen_;
        st_ = Fresh(did, want.quality, "paused");
        RefreshLocked(st_);
        break;
      case 4:
        ++gen_;
        stop = std::move(cur_);
        cur_ = std::move(bridge_);
        bridge_.reset();
        cur_->gen = gen_;
        cur_->key_only = want.mode == "keyframe";
        st_.quality = cur_->quality;
        st_.pending.clear();
        pending_at_ = 0;
        start_.reset();
        RefreshLocked(st_);
        break;
      default:
        gen = ++gen_;
        if (!in.was_paused && st_.did == did && (st_.state == "live" || st_.state == "stalled") && cur_) {
          // Same camera, picture on screen: it plays on until the new feed's
          // first keyframe.
          if (!bridge_) bridge_ = std::move(cur_);
          cur_.reset();
          st_.pending = want.quality;
          RefreshLocked(st_);
        } else {
          st_ = Fresh(did, want.quality, "starting");
          RefreshLocked(st_);
        }
        fallback_.clear();
        req_at_ = Now();
        break;
    }
    after = st_;
  }
  switch (which) {
    case 1:
    case 3: {
      std::lock_guard send(send_mu_);
      sender_.SetKeyOnly(after.mode == "keyframe");
      break;
    }
    case 2:
      core_.tasks.Post([self = shared_from_this(), gen] { self->Release(gen); });
      break;
    case 4: {
      Feed::Stop(stop);
      std::lock_guard send(send_mu_);
      sender_.SetKeyOnly(after.mode == "keyframe");
      break;
    }
    default:
      core_.tasks.Post([self = shared_from_this(), did, q = after.pending.empty() ? after.quality : after.pending, gen] {
        self->Point(did, q, gen);
      });
      return which;  // Point publishes
  }
  if (which == 2 || which == 4 || after != before) PublishState(after);
  return which;
}

void FramesSlot::Release(uint64_t gen) {
  std::lock_guard op(op_);
  std::shared_ptr<Feed> cur, bridge;
  std::function<void()> unwatch;
  {
    std::lock_guard lock(mu_);
    if (gen != 0 && (closed_ || gen_ != gen)) return;
    cur = std::move(cur_);
    bridge = std::move(bridge_);
    cur_.reset();
    bridge_.reset();
    unwatch = std::move(watched_);
    watched_ = nullptr;
    start_.reset();
    pending_at_ = 0;
  }
  Feed::Stop(cur);
  Feed::Stop(bridge);
  if (unwatch) unwatch();
}

bool FramesSlot::RequestKeyframe() {
  std::shared_ptr<Feed> feed;
  bool key_only;
  {
    std::lock_guard lock(mu_);
    feed = bridge_ ? bridge_ : cur_;
    int64_t now = Now();
    if (closed_ || !feed || (key_at_ != 0 && now - key_at_ < kKeyframeGapMs)) return false;
    key_at_ = now;
    key_only = q_.mode == "keyframe";
  }
  // From the stream's cache: the camera is not asked.
  return feed->stream->Replay(Deliver(feed), key_only);
}

SlotTile FramesSlot::TakeTile() {
  SlotTile t;
  SenderCounts c;
  {
    std::lock_guard send(send_mu_);
    c = sender_.TakeCounts();
    t.queue_ms = sender_.Delay().count();
  }
  t.sent = c.sent;
  t.dropped = c.dropped;
  t.skipped = c.skipped;
  t.bitrate = 8 * c.sent_bytes;
  std::lock_guard lock(mu_);
  sent_rate_ = t.bitrate;
  t.start = last_start_;
  return t;
}

}  // namespace tavrel::live
