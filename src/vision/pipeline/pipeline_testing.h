// Scripted stand-ins for the SD decoder and the detector, a recording
// observer and picture helpers, so camera tests drive the loop frame by
// frame on a FakeClock. Every wait has a limit.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "vision/pipeline/observer.h"
#include "vision/pipeline/sources.h"

namespace tavrel::vision::pipeline {

inline constexpr auto kTestWait = std::chrono::seconds(10);

// Waits (up to limit) until pred holds under mu; false on time-out.
template <typename Pred>
bool WaitUntil(std::mutex& mu, std::condition_variable_any& cv, Pred pred,
               std::chrono::milliseconds limit = kTestWait) {
  std::unique_lock lock(mu);
  return cv.wait_for(lock, limit, pred);
}

class ScriptedSource : public FrameSource {
 public:
  void Start(std::stop_token) override {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  void Close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  void Push(decode::Packet p) override {
    std::lock_guard lock(mu_);
    ++pushed_;
    bytes_ += p.data ? p.data->size() : 0;
    pushed_ts_.push_back(p.timestamp);
  }
  decode::Frame NextOr(std::stop_token ctx, std::stop_token interrupt) override {
    auto wake = [this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    };
    std::stop_callback on_ctx(ctx, wake);
    std::stop_callback on_interrupt(interrupt, wake);
    std::unique_lock lock(mu_);
    ++waits_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !frames_.empty() || ctx.stop_requested() || interrupt.stop_requested() || closed_; });
    if (!frames_.empty()) {
      decode::Frame f = std::move(frames_.front());
      frames_.pop_front();
      taken_at_ = waits_;
      return f;
    }
    if (ctx.stop_requested()) throw Error(decode::kErrCancelled);
    if (interrupt.stop_requested()) throw Error(decode::kErrInterrupted);
    throw Error(decode::kErrClosed);
  }
  void Recycle(img::RGB&&) override {
    std::lock_guard lock(mu_);
    ++recycled_;
  }
  void Recycle(img::NV12&&) override {
    std::lock_guard lock(mu_);
    ++recycled_;
  }
  void DiscardPending() override {
    std::lock_guard lock(mu_);
    ++discards_;
    recycled_ += int(frames_.size());
    frames_.clear();
  }
  void SetMode(decode::Mode mode, double fps) override {
    std::lock_guard lock(mu_);
    modes_.emplace_back(mode, fps);
  }
  std::pair<std::string, uint64_t> SPSInfo() const override {
    std::lock_guard lock(mu_);
    return {"dpb 1 reorder 0 latency 0", sps_changes_};
  }
  decode::Stats GetStats() const override {
    std::lock_guard lock(mu_);
    decode::Stats s;
    s.packets_in = pushed_;
    s.sps_ordering = "dpb 1 reorder 0 latency 0";
    return s;
  }

  // Test side.
  void Feed(decode::Frame f) {
    {
      std::lock_guard lock(mu_);
      frames_.push_back(std::move(f));
    }
    cv_.notify_all();
  }
  // Waits until the camera has entered its n-th wait for a frame and has
  // taken and processed every frame fed (it waits again after the last).
  bool WaitForWaits(int n, std::chrono::milliseconds limit = kTestWait) {
    return WaitUntil(
        mu_, cv_, [&] { return waits_ >= n && frames_.empty() && waits_ > taken_at_; }, limit);
  }
  int waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  int recycled() const {
    std::lock_guard lock(mu_);
    return recycled_;
  }
  uint64_t pushed() const {
    std::lock_guard lock(mu_);
    return pushed_;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  int discards() const {
    std::lock_guard lock(mu_);
    return discards_;
  }
  // Timestamps of the packets pushed, in order.
  std::vector<uint32_t> pushed_ts() const {
    std::lock_guard lock(mu_);
    return pushed_ts_;
  }
  std::vector<std::pair<decode::Mode, double>> modes() const {
    std::lock_guard lock(mu_);
    return modes_;
  }
  void set_sps_changes(uint64_t n) {
    std::lock_guard lock(mu_);
    sps_changes_ = n;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<decode::Frame> frames_;
  bool started_ = false, closed_ = false;
  int waits_ = 0, recycled_ = 0, discards_ = 0;
  int taken_at_ = 0;  // waits_ when the last frame was taken
  uint64_t pushed_ = 0, bytes_ = 0, sps_changes_ = 0;
  std::vector<std::pair<decode::Mode, double>> modes_;
  std::vector<uint32_t> pushed_ts_;
};

// One scripted detection: how long it takes on the fake clock (when given) and what it
// returns or throws. A step longer than the deadline waits for the
// deadline's stop and throws as the batcher does.
struct DetectStep {
  std::chrono::milliseconds takes{10};
  std::vector<detect::Object> objects{};
  std::string error{};  // thrown when not empty
};

class ScriptedDetector : public Detector {
 public:
  // Without a fake clock steps take no time.
  explicit ScriptedDetector(base::FakeClock* clock) : clock_(clock) {}

  std::vector<detect::Object> Detect(const runtime::Context& ctx, const img::RGB&) override {
    DetectStep step;
    {
      std::lock_guard lock(mu_);
      ++calls_;
      if (!steps_.empty()) {
        step = steps_.front();
        steps_.pop_front();
      } else {
        step.takes = fallback_;
      }
    }
    if (clock_ != nullptr) clock_->Advance(step.takes);
    if (clock_ != nullptr && step.takes >= std::chrono::seconds(2)) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait_for(lock, ctx.stop, kTestWait, [] { return false; });
      throw Error(runtime::kCanceled);
    }
    if (!step.error.empty()) throw Error(step.error);
    return step.objects;
  }
  std::array<runtime::Stats, 4> Stats() const override {
    std::lock_guard lock(mu_);
    std::array<runtime::Stats, 4> s{};
    s[1].calls = calls_;
    s[1].items = calls_;
    return s;
  }

  void Script(DetectStep s) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(s));
  }
  void set_fallback(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    fallback_ = d;
  }
  uint64_t calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  base::FakeClock* clock_;
  mutable std::mutex mu_;
  std::deque<DetectStep> steps_;
  std::chrono::milliseconds fallback_{10};
  uint64_t calls_ = 0;
};

// A decoder factory giving every camera a scripted source of its own, kept
// in the order made.
class SourcePool {
 public:
  DecoderFactory Factory() {
    return [this](decode::Config) {
      auto s = std::make_shared<ScriptedSource>();
      std::lock_guard lock(mu_);
      all_.push_back(s);
      return s;
    };
  }
  std::vector<std::shared_ptr<ScriptedSource>> all() const {
    std::lock_guard lock(mu_);
    return all_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<ScriptedSource>> all_;
};

class Recording : public Observer {
 public:
  void Observe(Observation o) override {
    {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(o));
    }
    cv_.notify_all();
  }
  std::vector<Observation> All() const {
    std::lock_guard lock(mu_);
    std::vector<Observation> out;
    for (const Observation& o : got_) out.push_back(o);
    return out;
  }
  // The modes of the "camera_mode" observations so far, in order.
  std::vector<std::string> Modes() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const Observation& o : got_)
      if (o.kind == "camera_mode") out.push_back(o.mode);
    return out;
  }
  bool WaitForCount(size_t n) {
    return WaitUntil(mu_, cv_, [&] { return got_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<Observation> got_;
};

// A w x h picture of one grey level with an optional white square.
inline img::RGB Picture(int64_t w, int64_t h, uint8_t grey, std::optional<img::Rect> white = std::nullopt) {
  img::RGB pic = img::RGB::Black(w, h);
  auto px = pic.mutable_pix();
  for (int64_t y = 0; y < h; ++y) {
    for (int64_t x = 0; x < w; ++x) {
      bool in = white && x >= white->x0 && x < white->x1 && y >= white->y0 && y < white->y1;
      uint8_t v = in ? 255 : grey;
      size_t i = size_t(y * w + x) * 3;
      px[i] = px[i + 1] = px[i + 2] = v;
    }
  }
  return pic;
}

// Children of this process named ffmpeg, zombies included: what a closed
// decoder must not leave behind.
inline int FFmpegChildren() {
  int n = 0;
  DIR* d = opendir("/proc");
  while (dirent* e = readdir(d)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string pid, comm, state;
    long ppid = 0;
    if (stat >> pid >> comm >> state >> ppid && ppid == getpid() && comm == "(ffmpeg)") ++n;
  }
  closedir(d);
  return n;
}

inline decode::Frame FrameOf(img::RGB pic, int64_t received_ms, uint32_t ts, bool key) {
  decode::Frame f;
  f.image = std::move(pic);
  f.received_ms = received_ms;
  f.timestamp = ts;
  f.keyframe = key;
  return f;
}

}  // namespace tavrel::vision::pipeline
