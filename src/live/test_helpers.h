// A scripted camera connection for tests (header only, linked by tests
// alone): its tracks are given as medias, tests push packets into them, and
// Start blocks until Stop or Fail.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "live/connection.h"
#include "live/frame.h"

namespace tavrel::live::testing {

// How long a test waits for something that should come at once: long
// enough for a loaded machine, short enough that a fault fails fast.
inline constexpr std::chrono::seconds kWaitLimit{10};

class TestProducer : public Producer, public ConnectionBase {
 public:
  explicit TestProducer(std::vector<Media> medias) : ConnectionBase("test", std::move(medias)) {}

  std::vector<Media> Medias() override { return medias(); }
  std::shared_ptr<Receiver> Track(const Media& media, const Codec& codec) override { return ReceiverFor(media, codec); }

  void Start() override {
    std::unique_lock lock(mu_);
    started_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return ended_; });
    if (!error_.empty()) throw Error(error_);
  }
  void Stop() override { End(""); }
  // Ends the connection with an error, as a lost camera would.
  void Fail(const std::string& error) { End(error); }

  void WaitStarted() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
  }
  bool Stopped() {
    std::lock_guard lock(mu_);
    return ended_;
  }
  void WaitStopped() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
  }

  // Pushes a packet into the first track of the given kind.
  void Push(const std::string& kind, const Packet& p) {
    for (const Media& m : medias())
      if (m.kind == kind) {
        Track(m, m.codecs.front())->Input(p);
        return;
      }
  }

 private:
  void End(const std::string& error) {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    error_ = error;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool ended_ = false;
  std::string error_;
};

// A FakeClock that records every sleep asked of it, so tests can step time
// exactly when the code under test waits and check how long it asked for.
class StepClock : public base::FakeClock {
 public:
  bool SleepFor(base::Millis d, std::stop_token stop) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
      cv_.notify_all();
    }
    return FakeClock::SleepFor(d, stop);
  }
  bool SleepUntil(int64_t at_ms, std::stop_token stop) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(base::Millis(std::max<int64_t>(0, at_ms - NowMs())));
      cv_.notify_all();
    }
    return FakeClock::SleepUntil(at_ms, stop);
  }
  // Waits until n sleeps have begun in all and `sleepers` threads are
  // waiting on the clock; returns the durations asked so far (fewer than n
  // when they did not come within kWaitLimit).
  std::vector<base::Millis> WaitSleeps(size_t n, int sleepers = 1) {
    std::vector<base::Millis> copy;
    {
      std::unique_lock lock(mu_);
      // Fewer than n after the limit: the caller's checks then fail.
      if (!cv_.wait_for(lock, kWaitLimit, [&] { return sleeps_.size() >= n; })) return sleeps_;
      copy = sleeps_;
    }
    WaitForSleepers(sleepers);
    return copy;
  }
  size_t SleepCount() {
    std::lock_guard lock(mu_);
    return sleeps_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Millis> sleeps_;
};

// Collects frames delivered to a subscriber.
class FrameLog {
 public:
  void Add(const Frame& f) {
    std::lock_guard lock(mu_);
    frames_.push_back(f);
    cv_.notify_all();
  }
  // The frames so far once there are n, or after kWaitLimit (fewer).
  std::vector<Frame> Wait(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kWaitLimit, [&] { return frames_.size() >= n; });
    return frames_;
  }
  std::vector<Frame> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::function<void(const Frame&)> Fn() {
    return [this](const Frame& f) { Add(f); };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Frame> frames_;
};

inline Codec VideoCodec(std::string name, std::string fmtp = "", uint8_t pt = 96) {
  Codec c = Codec::Named(std::move(name));
  c.clock_rate = 90000;
  c.payload_type = pt;
  c.fmtp = std::move(fmtp);
  return c;
}

inline Media RecvMedia(std::string kind, std::vector<Codec> codecs) {
  return Media{std::move(kind), Direction::kRecvOnly, std::move(codecs)};
}

}  // namespace tavrel::live::testing
