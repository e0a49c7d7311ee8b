// Test helpers for mosaics (header only, linked by tests alone): scripted
// encoder processes whose units and exits the test delivers, and a session
// that records the "mosaic" messages it is given.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "live/mosaic.h"
#include "live/mosaic_hub.h"

namespace tavrel::live::testing {

class FakeProc : public MosaicProc {
 public:
  FakeProc(int pid, MosaicEncSettings s, H264Proc::OnUnit u, H264Proc::OnExit e)
      : pid_(pid), settings_(std::move(s)), unit_(std::move(u)), exit_(std::move(e)) {}
  const MosaicEncSettings& settings() const override { return settings_; }
  int pid() const override { return pid_; }
  bool Write(const Nv12& picture) override {
    std::lock_guard lock(mu_);
    if (killed_ || !accept_) return false;
    last_ = picture;
    ++written_;
    return true;
  }
  void Kill() override {
    std::lock_guard lock(mu_);
    killed_ = true;
  }
  // What the process printed: unit n (a fake slice: start code, one NAL
  // unit of `bytes` bytes), or its end.
  void Unit(int64_t n, bool key, size_t bytes = 100) {
    std::vector<uint8_t> au = {0, 0, 0, 1, static_cast<uint8_t>(key ? 0x65 : 0x41)};
    au.resize(4 + bytes, 0x11);
    unit_(n, key, std::move(au));
  }
  void Exit(std::optional<Error> err = Error("exit status 1")) { exit_(err); }
  void SetAccept(bool accept) {
    std::lock_guard lock(mu_);
    accept_ = accept;
  }
  bool killed() {
    std::lock_guard lock(mu_);
    return killed_;
  }
  int written() {
    std::lock_guard lock(mu_);
    return written_;
  }
  std::optional<Nv12> last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  const int pid_;
  const MosaicEncSettings settings_;
  const H264Proc::OnUnit unit_;
  const H264Proc::OnExit exit_;
  std::mutex mu_;
  bool killed_ = false, accept_ = true;
  int written_ = 0;
  std::optional<Nv12> last_;
};

// Starts FakeProcs (pids from 100) and keeps them in start order; with
// `fail`, starts throw.
class FakeEncoder {
 public:
  MosaicProcStart Start() {
    return [this](const std::string&, const MosaicEncSettings& s, H264Proc::OnUnit u, H264Proc::OnExit e) {
      std::lock_guard lock(mu_);
      if (fail) throw Error("fork failed");
      procs_.push_back(
          std::make_shared<FakeProc>(100 + static_cast<int>(procs_.size()), s, std::move(u), std::move(e)));
      return std::static_pointer_cast<MosaicProc>(procs_.back());
    };
  }
  std::shared_ptr<FakeProc> at(size_t i) {
    std::lock_guard lock(mu_);
    return i < procs_.size() ? procs_[i] : nullptr;
  }
  size_t started() {
    std::lock_guard lock(mu_);
    return procs_.size();
  }
  bool fail = false;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeProc>> procs_;
};

class FakeMosaicSession : public MosaicSession {
 public:
  void PublishMosaic(const std::string& json) override {
    std::lock_guard lock(mu_);
    messages_.push_back(json);
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  nlohmann::json Last() {
    std::lock_guard lock(mu_);
    return messages_.empty() ? nlohmann::json() : nlohmann::json::parse(messages_.back());
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

// A feed task that does nothing: tests put pictures into feeds themselves.
inline FeedTask IdleFeeds() {
  return [](const std::shared_ptr<CellFeed>&, const StreamSource&) {};
}

// A w x h NV12 picture of one luma and one chroma value.
inline std::shared_ptr<const MosaicPic> FlatPicture(int w, int h, uint8_t luma, uint8_t chroma) {
  struct Held {
    std::vector<uint8_t> bytes;
    MosaicPic pic;
  };
  auto held = std::make_shared<Held>();
  held->bytes.assign(static_cast<size_t>(w) * h, luma);
  held->bytes.resize(static_cast<size_t>(w) * h * 3 / 2, chroma);
  held->pic = {w, h, std::span<const uint8_t>(held->bytes).first(static_cast<size_t>(w) * h),
               std::span<const uint8_t>(held->bytes).subspan(static_cast<size_t>(w) * h)};
  return std::shared_ptr<const MosaicPic>(held, &held->pic);
}

}  // namespace tavrel::live::testing
