// Test helpers of the ring writer: a camera whose frames the test hands in
// by hand, as a stream's frame hub does (subscribers called under its lock).
#pragma once

#include <chrono>
#include <map>
#include <thread>
#include <set>
#include <mutex>

#include "base/error.h"
#include "codec/test_streams.h"
#include "live/frame.h"
#include "recording/manager.h"
#include "recording/mp4_testing.h"

namespace tavrel::recording::testing {

// Polls done every 5 ms for at most 10 s.
template <class Fn>
bool WaitUntil(Fn&& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class FakeCamera {
 public:
  // The source hook of the manager's configuration.
  SourceHook Hook() {
    return [this](std::string_view did, std::string_view quality, std::function<void(const live::Frame&)> fn) {
      std::lock_guard lock(mu_);
      if (refuse.contains(std::string(quality))) throw Error("no such stream");
      const int id = ++next_;
      subs_[id] = {std::string(did), std::string(quality), std::move(fn)};
      ++dials_[std::string(quality)];
      return std::function<void()>([this, id] {
        std::lock_guard lock(mu_);
        subs_.erase(id);
      });
    };
  }

  // Hands a frame to every subscriber of the quality; false when none.
  bool Deliver(std::string_view quality, const live::Frame& f) {
    std::lock_guard lock(mu_);
    bool any = false;
    for (auto& [id, s] : subs_) {
      if (s.quality == quality) s.fn(f), any = true;
    }
    return any;
  }
  int Subscribers(std::string_view quality) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [id, s] : subs_) n += s.quality == quality;
    return n;
  }
  int Dials(const std::string& quality) {
    std::lock_guard lock(mu_);
    return dials_[quality];
  }

  std::set<std::string> refuse;  // qualities whose streams cannot be had; set before dialling

 private:
  struct Sub {
    std::string did, quality;
    std::function<void(const live::Frame&)> fn;
  };
  std::mutex mu_;
  int next_ = 0;
  std::map<int, Sub> subs_;
  std::map<std::string, int> dials_;
};

// Frames of a real H.264 stream: the access units of codec/testdata's
// small.h264 (a keyframe, then two others), repeated with rising timestamps.
class Frames {
 public:
  explicit Frames(const std::string& codec_testdata) {
    auto bytes = ReadAll(codec_testdata + "small.h264");
    stream_ = std::make_shared<base::Bytes>(bytes);
    for (const auto& au : codec::testing::AccessUnits(codec::Codec::kH264, *stream_)) {
      auto annexb = std::make_shared<std::vector<uint8_t>>();
      for (auto u : au) {
        annexb->insert(annexb->end(), {0, 0, 0, 1});
        annexb->insert(annexb->end(), u.begin(), u.end());
      }
      units_.push_back(annexb);
    }
  }
  // Frame i at `fps`: a keyframe every `gop` frames (frames before 0 are
  // never keyframes).
  live::Frame At(int i, int fps, int gop) const {
    live::Frame f;
    f.codec = "H264";
    f.keyframe = i >= 0 && i % gop == 0;
    f.data = f.keyframe ? units_[0] : units_[1 + (i & 1)];
    f.timestamp = static_cast<uint32_t>(100000 + 90000 / fps * i);
    return f;
  }

 private:
  std::shared_ptr<base::Bytes> stream_;
  std::vector<std::shared_ptr<std::vector<uint8_t>>> units_;
};

}  // namespace tavrel::recording::testing
