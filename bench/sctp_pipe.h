// A one-way link between two in-process SCTP (or DTLS) stacks for the
// benchmarks: packets are delivered in order on a thread of their own.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

namespace tavrel::bench {

// Packets between the two SCTP stacks travel on a thread of their own, as
// on a network.
class Pipe {
 public:
  explicit Pipe(std::function<void(const std::vector<uint8_t>&)> deliver) : deliver_(std::move(deliver)) {}
  ~Pipe() { Stop(); }
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  void Start() {
    thread_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock lock(mu_);
      while (cv_.wait(lock, stop, [&] { return !q_.empty(); })) {
        std::vector<uint8_t> p = std::move(q_.front());
        q_.pop_front();
        lock.unlock();
        deliver_(p);
        lock.lock();
      }
    });
  }
  void Send(std::span<const uint8_t> p) {
    std::lock_guard lock(mu_);
    q_.emplace_back(p.begin(), p.end());
    cv_.notify_one();
  }

 private:
  std::function<void(const std::vector<uint8_t>&)> deliver_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::vector<uint8_t>> q_;
  std::jthread thread_;
};

}  // namespace tavrel::bench
