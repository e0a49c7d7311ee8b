// For tests and benchmarks that count allocations in steady state: a
// decoder's picture buffers brought to their working number, and a consumer
// that hands every picture back and counts it without allocating.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vision/decode/decoder.h"

namespace tavrel::decode::testing {

// The decoder makes a buffer only when all it keeps are in use, which first
// happens when its output queue is full while the consumer holds a picture.
// Pushes packets from `packets` (paced mode, no consumer yet) until the
// output queue has overflowed once with no picture taken and once with one
// taken and held, then hands every picture back. Returns the number of
// packets pushed; throws when the decoder gives too few pictures.
inline size_t FillPicturePool(Decoder& d, const std::vector<Packet>& packets) {
  size_t next = 0;
  auto push_until_overwrites = [&](uint64_t overwrites) {
    while (d.GetStats().frames_overwrite < overwrites) {
      if (next == packets.size()) throw std::runtime_error("picture pool: out of packets");
      const uint64_t decoded = d.GetStats().frames_decoded;
      d.Push(packets[next++]);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (d.GetStats().frames_decoded == decoded && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  push_until_overwrites(1);
  std::optional<Frame> held = d.TryNext();
  push_until_overwrites(d.GetStats().frames_overwrite + 1);
  if (held) d.Recycle(std::move(*held));
  while (auto f = d.TryNext()) d.Recycle(std::move(*f));
  return next;
}

// Takes every picture of a started decoder on its own thread and recycles it.
class RecyclingConsumer {
 public:
  explicit RecyclingConsumer(Decoder& d)
      : thread_([this, &d](std::stop_token stop) {
          try {
            for (;;) {
              Frame f = d.NextOr(stop);
              {
                std::unique_lock lock(mu_);
                got_++;
                cv_.notify_all();
                cv_.wait(lock, stop, [this] { return !holding_; });
              }
              d.Recycle(std::move(f));
            }
          } catch (const std::exception&) {
          }
        }) {}
  // While on, the picture taken last is kept, not recycled, and no other is
  // taken: the decoder's queue fills and overflows as with a slow consumer.
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    holding_ = on;
    cv_.notify_all();
  }
  // Waits until `n` pictures were taken or `limit` has passed; the count.
  uint64_t WaitFor(uint64_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return got_ >= n; });
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  uint64_t got_ = 0;
  bool holding_ = false;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace tavrel::decode::testing
