#include "live/mosaic_feed.h"

namespace tavrel::live {

constexpr int64_t kStalledAfterMs = 3000;

CellFeedView CellFeed::Latest(int64_t now_ms) const {
  std::lock_guard lock(mu_);
  CellFeedView v{pic_, seq_, state_, code_};
  if ((state_ == "live" && now_ms - at_ms_ > kStalledAfterMs) || (state_ == "offline" && pic_)) v.state = "stalled";
  return v;
}

void CellFeed::Put(std::shared_ptr<const MosaicPic> pic, int64_t at_ms) {
  std::shared_ptr<const MosaicPic> old;  // let go outside the lock: it may go back to a decoder
  std::lock_guard lock(mu_);
  old = std::move(pic_);
  pic_ = std::move(pic);
  at_ms_ = at_ms;
  state_ = "live";
  code_.clear();
  ++seq_;
}

void CellFeed::SetState(std::string state, std::string code) {
  std::lock_guard lock(mu_);
  state_ = std::move(state);
  code_ = std::move(code);
}

}  // namespace tavrel::live
