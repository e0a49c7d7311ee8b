// A stop token that fires after a time of the real clock, for peer tests
// that wait on the decoder: a fault fails the wait instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tavrel::decode::testing {

class TimeLimit {
 public:
  explicit TimeLimit(std::chrono::seconds limit)
      : guard_([this, limit](std::stop_token stop) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          if (!cv.wait_for(lock, stop, limit, [] { return false; })) source_.request_stop();
        }) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::jthread guard_;
};

}  // namespace tavrel::decode::testing
