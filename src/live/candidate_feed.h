// The candidate feed of one answer: the types of the candidates the peer
// connection gathers, handed from its network thread to the task that
// gathers the answer, plus the events that end the wait (the grace and
// overall timers, the end of gathering). The writer never blocks: a full
// queue (64 types) drops the type; once stopped, nothing more is queued.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "webrtc/ice_candidate.h"

namespace tavrel::live {

class CandidateFeed : public std::enable_shared_from_this<CandidateFeed> {
 public:
  static constexpr size_t kCapacity = 64;

  enum class Event { kCandidate, kGrace, kOverall, kGathered };
  struct Next {
    Event event;
    webrtc::IceCandidateType type = webrtc::IceCandidateType::kHost;  // of kCandidate
  };

  // False when the type was dropped (stopped, or 64 waiting).
  bool Offer(webrtc::IceCandidateType type);
  void Fire(Event event);  // kGrace, kOverall or kGathered
  // The next event, candidate types first in order; blocks until one.
  Next Wait();
  void Stop();
  bool stopped() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<webrtc::IceCandidateType> types_;
  bool grace_ = false, overall_ = false, gathered_ = false, stopped_ = false;
};

}  // namespace tavrel::live
