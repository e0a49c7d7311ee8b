#include "live/mosaic_sub.h"

#include "live/mosaic.h"

namespace tavrel::live {
namespace {

// Estimates and losses older than these no longer steer the rate.
constexpr int64_t kRembFreshMs = 5000;
constexpr int64_t kLossFreshMs = 2000;

}  // namespace

MosaicSub::MosaicSub(std::weak_ptr<MosaicSession> session, std::string mid, MosaicPacer::Write write, std::string share,
                     uint8_t abs_id, TimerQueue& timers, base::Clock& clock)
    : session_(std::move(session)),
      mid_(std::move(mid)),
      share_(std::move(share)),
      write_(std::move(write)),
      abs_id_(abs_id),
      timers_(timers),
      clock_(clock) {}

MosaicSub::~MosaicSub() { Stop(); }

std::shared_ptr<Mosaic> MosaicSub::mosaic() const {
  std::lock_guard lock(mu_);
  return mosaic_;
}

void MosaicSub::SetMosaic(std::shared_ptr<Mosaic> m) {
  std::lock_guard lock(mu_);
  mosaic_ = std::move(m);
}

void MosaicSub::Send(const std::vector<std::vector<uint8_t>>& payloads, uint32_t ts, int64_t pace) {
  std::lock_guard lock(mu_);
  if (!write_ || stopped_) return;
  if (!pacer_) {
    std::weak_ptr<MosaicSub> weak = weak_from_this();
    pacer_ = std::make_unique<MosaicPacer>(timers_, clock_, write_, [weak] {
      if (auto self = weak.lock()) self->Keyframe();
    });
  }
  std::vector<MosaicPacket> packets;
  packets.reserve(payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) packets.push_back({payloads[i], ts, i + 1 == payloads.size()});
  pacer_->Push(std::move(packets), pace);
}

void MosaicSub::Keyframe() {
  if (auto m = mosaic()) m->Keyframe();
}

void MosaicSub::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (pacer_) pacer_->Close();
}

void MosaicSub::SetRemb(int64_t bps, int64_t now_ms) {
  std::lock_guard lock(mu_);
  if (remb_ > 0 && bps < remb_ / 100 * 97 + remb_ % 100 * 97 / 100) drop_at_ms_ = now_ms;
  remb_ = bps;
  remb_at_ms_ = now_ms;
}

void MosaicSub::SetLoss(int64_t now_ms, double fraction) {
  std::lock_guard lock(mu_);
  loss_ = fraction;
  loss_at_ms_ = now_ms;
}

void MosaicSub::ClearFeedback() {
  std::lock_guard lock(mu_);
  remb_ = 0;
  drop_at_ms_ = 0;
  loss_ = 0;
}

void MosaicSub::Feedback(MosaicFeedback& fb, int64_t now_ms) const {
  std::lock_guard lock(mu_);
  if (remb_ > 0 && now_ms - remb_at_ms_ < kRembFreshMs && (fb.remb == 0 || fb.remb > remb_)) fb.remb = remb_;
  if (drop_at_ms_ > fb.drop_at_ms) fb.drop_at_ms = drop_at_ms_;
  if (loss_at_ms_ != 0 && now_ms - loss_at_ms_ < kLossFreshMs && loss_ >= fb.loss) {
    fb.loss = loss_;
    fb.loss_at_ms = loss_at_ms_;
  }
}

void MosaicSub::Publish(const std::string& json) const {
  if (auto s = session_.lock()) s->PublishMosaic(json);
}

}  // namespace tavrel::live
