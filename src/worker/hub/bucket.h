// A token bucket: starts full and gains one token per interval up to its
// capacity. The API's rate limits are buckets: sign-in attempts (10, one
// per 6 s), face sample uploads (30, one per 2 s), sound tests (3, one per
// 5 s). Any thread; each Take holds the bucket's own mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace tavrel::worker {

class Bucket {
 public:
  Bucket(int capacity, std::chrono::milliseconds every) : capacity_(capacity), every_(every) {}

  // Zero when a token was taken and the action may go ahead, else the time
  // until the next token is due.
  std::chrono::milliseconds Take(int64_t now_ms);

 private:
  std::mutex mu_;
  const int capacity_;
  const std::chrono::milliseconds every_;
  int tokens_ = 0;       // guarded by mu_
  int64_t last_ms_ = 0;  // guarded by mu_
  bool primed_ = false;  // guarded by mu_
};

}  // namespace tavrel::worker
