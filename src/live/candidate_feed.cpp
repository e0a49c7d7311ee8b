#include "live/candidate_feed.h"

namespace tavrel::live {

bool CandidateFeed::Offer(webrtc::IceCandidateType type) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || types_.size() >= kCapacity) return false;
    types_.push_back(type);
  }
  cv_.notify_all();
  return true;
}

void CandidateFeed::Fire(Event event) {
  {
    std::lock_guard lock(mu_);
    if (event == Event::kGrace) grace_ = true;
    if (event == Event::kOverall) overall_ = true;
    if (event == Event::kGathered) gathered_ = true;
  }
  cv_.notify_all();
}

CandidateFeed::Next CandidateFeed::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !types_.empty() || grace_ || overall_ || gathered_; });
  if (!types_.empty()) {
    Next n{Event::kCandidate, types_.front()};
    types_.pop_front();
    return n;
  }
  if (gathered_) return {Event::kGathered};
  if (grace_) return {Event::kGrace};
  return {Event::kOverall};
}

void CandidateFeed::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
}

bool CandidateFeed::stopped() const {
  std::lock_guard lock(mu_);
  return stopped_;
}

}  // namespace tavrel::live
