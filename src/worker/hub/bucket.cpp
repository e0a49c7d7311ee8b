#include "worker/hub/bucket.h"

#include <algorithm>

namespace tavrel::worker {

std::chrono::milliseconds Bucket::Take(int64_t now_ms) {
  std::lock_guard lock(mu_);
  if (!primed_) {
    tokens_ = capacity_;
    last_ms_ = now_ms;
    primed_ = true;
  }
  const int64_t every = every_.count();
  int64_t n = (now_ms - last_ms_) / every;
  if (n > 0) {
    tokens_ = static_cast<int>(std::min<int64_t>(tokens_ + n, capacity_));
    // Forward by whole intervals, not to now, so part intervals count.
    last_ms_ += n * every;
  }
  if (tokens_ > 0) {
    --tokens_;
    return std::chrono::milliseconds(0);
  }
  return std::chrono::milliseconds(every - (now_ms - last_ms_));
}

}  // namespace tavrel::worker
