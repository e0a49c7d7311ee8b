// The HD start of a frames slot: the SD bridge, the hand-over check, the
// fallback with its retry back-off, and the start records.
#include "base/log.h"
#include "live/frames_slot.h"
#include "live/frames_slot_feed.h"

namespace tavrel::live {

std::shared_ptr<FramesSlot::Feed> FramesSlot::BridgeSD(uint64_t gen, const std::string& did, const std::string& wanted,
                                                       const std::shared_ptr<Stream>& stream) {
  auto host = host_.lock();
  if (!host) return nullptr;
  std::shared_ptr<Stream> sd;
  try {
    sd = host->Source(did, "sd");
  } catch (...) {
    return nullptr;
  }
  // Only a stream already running with a cached keyframe shows a picture
  // at once; the bridge never dials a camera.
  if (!sd || sd == stream || !sd->LastKeyframe()) return nullptr;
  auto bridge = std::make_shared<Feed>();
  bridge->gen = gen;
  bridge->did = did;
  bridge->quality = "sd";
  bridge->stream = sd;
  {
    std::lock_guard lock(mu_);
    if (closed_ || gen_ != gen || bridge_) return nullptr;
    bridge_ = bridge;
  }
  {
    std::lock_guard send(send_mu_);
    sender_.Reset(did, "sd", nullptr, false, replay_decode_only_->load());
  }
  // Replays at once into OnFrame, which takes both locks: none held here.
  Subscription sub;
  bool subscribed = true;
  try {
    sub = sd->Subscribe(Deliver(bridge), true, true);
  } catch (...) {
    subscribed = false;
  }
  SlotState s;
  {
    std::lock_guard lock(mu_);
    if (subscribed && bridge_ == bridge && !closed_) {
      st_.quality = "sd";
      st_.pending = wanted;
      s = st_;
    } else if (bridge_ == bridge) {
      bridge_.reset();
    }
  }
  if (s.slot.empty()) {
    if (sub.unsubscribe) sub.unsubscribe();
    return nullptr;
  }
  bridge->SetUnsub(std::move(sub.unsubscribe));
  PublishState(s);
  return bridge;
}

std::shared_ptr<FramesSlot::Feed> FramesSlot::BridgeBecomesCurrentLocked() {
  auto abandoned = std::move(cur_);
  ++gen_;
  cur_ = std::move(bridge_);
  bridge_.reset();
  cur_->gen = gen_;
  st_.quality = cur_->quality;
  st_.pending.clear();
  pending_at_ = 0;
  return abandoned;
}

void FramesSlot::HandoverTick(int64_t now_ms) {
  std::string did;
  SlotState s;
  std::shared_ptr<Feed> abandoned;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (bridge_ && pending_at_ != 0 && now_ms - pending_at_ > kPendingMs) {
      std::string wanted = !st_.pending.empty() ? st_.pending : cur_ ? cur_->quality : "hd";
      abandoned = BridgeBecomesCurrentLocked();
      FallbackLocked(wanted, "no keyframe from the " + wanted + " stream in time");
      FinishStartLocked(fallback_);
      s = st_;
    } else if (!fallback_.empty() && !bridge_ && now_ms >= retry_at_ &&
               (st_.state == "live" || st_.state == "stalled")) {
      did = st_.did;
    }
  }
  if (!s.slot.empty()) {
    Feed::Stop(abandoned);
    PublishState(s);
  } else if (!did.empty()) {
    Apply(did, false);  // try the effective quality again, the playing feed as bridge
  }
}

void FramesSlot::FallbackLocked(const std::string& quality, const std::string& message) {
  int n = fails_++;
  fallback_ = quality == "sd" ? "sd_unavailable" : "hd_unavailable";
  fallback_q_ = quality;
  retry_at_ = Now() + RetryDelayMs(n);
  RefreshLocked(st_);
  st_.message = message;
}

void FramesSlot::FinishStartLocked(const std::string& error) {
  if (auto rec = FinishStart(start_, error, Now(), core_.starts)) last_start_ = std::move(rec);
}

}  // namespace tavrel::live
