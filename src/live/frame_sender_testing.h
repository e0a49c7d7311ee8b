// A frames channel for tests: records every message and lets the test set
// how much waits in it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "live/frame_sender.h"

namespace tavrel::live::testing {

class RecordingSink : public FrameSink {
 public:
  struct Message {
    bool binary;
    std::vector<uint8_t> data;
    std::string text() const { return std::string(data.begin(), data.end()); }
    nlohmann::json notice() const { return nlohmann::json::parse(text()); }
    FrameHeader header() const { return *ParseFrameHeader(data); }
  };
  size_t BufferedAmount() const override {
    std::lock_guard lock(mu_);
    return buffered_;
  }
  bool SendBinary(std::span<const uint8_t> d) override { return Add(true, d); }
  bool SendText(std::string_view t) override {
    return Add(false, std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
  }
  void SetBuffered(size_t n) {
    std::lock_guard lock(mu_);
    buffered_ = n;
  }
  // Messages queued count as buffered while `hold` is on.
  void Hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
  }
  void Refuse(bool on) {
    std::lock_guard lock(mu_);
    refuse_ = on;
  }
  std::vector<Message> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(messages_, {});
  }
  std::vector<Message> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  bool Add(bool binary, std::span<const uint8_t> d) {
    std::lock_guard lock(mu_);
    if (refuse_) return false;
    messages_.push_back({binary, std::vector<uint8_t>(d.begin(), d.end())});
    if (hold_) buffered_ += d.size();
    return true;
  }
  mutable std::mutex mu_;
  size_t buffered_ = 0;
  bool hold_ = false;
  bool refuse_ = false;
  std::vector<Message> messages_;
};

inline Frame MakeFrame(size_t bytes, bool keyframe, std::string codec = "H264", uint32_t ts = 0) {
  auto data = std::make_shared<std::vector<uint8_t>>(bytes);
  for (size_t i = 0; i < bytes; ++i) (*data)[i] = static_cast<uint8_t>(i * 31 + bytes);
  Frame f;
  f.codec = std::move(codec);
  f.data = std::move(data);
  f.keyframe = keyframe;
  f.timestamp = ts;
  return f;
}

}  // namespace tavrel::live::testing
