// In-process SCTP (or DTLS) links for the benchmarks: a one-way pipe that
// delivers packets in order on a thread of its own, and a viewer's side
// that counts what arrives.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "webrtc/data_channel_open.h"
#include "webrtc/sctp_association.h"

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

// The viewer's SCTP side: counts the bytes of the messages that arrive.
struct CountingListener : webrtc::SctpListener {
  std::mutex mu;
  std::condition_variable cv;
  bool up = false;
  size_t bytes = 0;
  void OnSctpUp() override { Set([&] { up = true; }); }
  void OnSctpLost() override {}
  void OnSctpMessage(uint16_t, uint32_t ppid, std::vector<uint8_t> d) override {
    if (ppid != webrtc::kPpidControl) Set([&] { bytes += d.size(); });
  }
  void OnSctpStreamReset(uint16_t, bool) override {}
  void OnSctpWritable() override {}
  template <typename F>
  void Set(F f) {
    std::lock_guard lock(mu);
    f();
    cv.notify_all();
  }
};

}  // namespace tavrel::bench
