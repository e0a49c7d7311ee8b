#include "vision/pipeline/token_bucket.h"

#include <algorithm>

namespace tavrel::vision::pipeline {

TokenBucket::TokenBucket(double rate) : rate_(rate), burst_(std::max(2.0, rate / 4)) {}

bool TokenBucket::Take(int64_t now_ns) {
  if (!(rate_ > 0)) return true;
  std::lock_guard lock(mu_);
  if (last_ns_ == 0) {
    tokens_ = burst_;
  } else {
    // A clock stepping back adds nothing rather than taking tokens away.
    double secs = std::max<double>(0, double(now_ns - last_ns_) / 1e9);
    tokens_ = std::min(burst_, tokens_ + secs * rate_);
  }
  last_ns_ = now_ns;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace tavrel::vision::pipeline
