// The link of an "api" channel over the hub's WebRTC data channel.
#pragma once

#include <memory>

#include "webrtc/data_channel.h"
#include "worker/remote/api_channel.h"

namespace tavrel::worker {

// The hub's data channel behind the API's link. It holds the channel
// weakly: the transport owns it, and the channel's handlers own the API
// channel that owns this.
class DataChannelLink final : public ApiLink {
 public:
  explicit DataChannelLink(std::weak_ptr<webrtc::DataChannel> dc) : dc_(std::move(dc)) {}
  bool SendText(std::string_view text) override {
    auto dc = dc_.lock();
    return dc && dc->SendText(text);
  }
  bool SendBinary(std::span<const uint8_t> data) override {
    auto dc = dc_.lock();
    return dc && dc->SendBinary(data);
  }
  size_t BufferedAmount() const override {
    auto dc = dc_.lock();
    return dc ? dc->BufferedAmount() : 0;
  }
  void Close() override {
    if (auto dc = dc_.lock()) dc->Close();
  }

 private:
  const std::weak_ptr<webrtc::DataChannel> dc_;
};

}  // namespace tavrel::worker
