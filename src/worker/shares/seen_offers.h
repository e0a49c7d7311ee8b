// The replay guard of offer session ids: a signed offer opens one session
// at most. An id counts as seen for 240 s after it was last offered.
//
// Threads: any; one lock of its own, held for one check-and-record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tavrel::worker {

inline constexpr int64_t kSeenOfferMs = 240'000;
inline constexpr size_t kMaxSeenOffers = 4096;

class SeenOffers {
 public:
  explicit SeenOffers(size_t capacity = kMaxSeenOffers) : capacity_(capacity) {}

  // True, with the id recorded at now_ms, when it was not seen in the last
  // 240 s; false (nothing recorded) for an id seen then, and also when
  // every place is held by an id still within its 240 s: forgetting one
  // would let its offer be replayed. Callers verify the offer first, so a
  // forged one never takes a place.
  bool Fresh(const std::string& id, int64_t now_ms);

 private:
  const size_t capacity_;
  std::mutex mu_;
  std::map<std::string, int64_t> seen_;  // guarded by mu_
};

}  // namespace tavrel::worker
