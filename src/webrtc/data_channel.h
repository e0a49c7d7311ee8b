// A WebRTC data channel the viewer opened, as the hub uses it. Handles are
// shared; the SctpTransport that announced the channel carries its data.
//
// Thread-safety: every method may be called from any thread. Sends never
// block: messages wait in the channel's queue (BufferedAmount) and go out
// as the association takes them, round-robin with the other channels.
// Handlers run on the transport's dispatch thread, never under a lock the
// channel or transport holds, so they may call back into the channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "webrtc/data_channel_open.h"

namespace tavrel::webrtc {

class SctpTransport;

class DataChannel {
 public:
  using Handler = std::function<void()>;
  using MessageHandler = std::function<void(std::span<const uint8_t> data, bool binary)>;

  DataChannel(uint16_t id, DataChannelOpen params, std::weak_ptr<SctpTransport> transport);

  uint16_t id() const { return id_; }
  const std::string& label() const { return params_.label; }
  const std::string& protocol() const { return params_.protocol; }
  bool ordered() const { return params_.ordered; }
  // -1 when the channel has no such limit.
  int max_retransmits() const { return params_.max_retransmits; }
  int max_packet_lifetime_ms() const { return params_.max_packet_lifetime_ms; }
  bool reliable() const { return params_.max_retransmits < 0 && params_.max_packet_lifetime_ms < 0; }

  // Install these while the transport announces the channel; `on_open`
  // runs right after the announcement, before the first message.
  void OnOpen(Handler h);
  void OnMessage(MessageHandler h);
  void OnClose(Handler h);

  bool IsOpen() const { return state_.load() == State::kOpen; }
  // Queue one message. False when the channel is not open or the message is
  // larger than the peer accepts; nothing is queued then.
  bool SendText(std::string_view text);
  bool SendBinary(std::span<const uint8_t> data);
  // Bytes handed to the channel and not yet sent (queued here or waiting in
  // the association's send buffer).
  size_t BufferedAmount() const;
  // Graceful close: queued messages still go, then the stream is reset.
  void Close();

 private:
  friend class SctpTransport;
  enum class State { kOpen, kClosing, kClosed };

  void DeliverOpen();
  void DeliverMessage(std::span<const uint8_t> data, bool binary);
  void DeliverClose();
  void SetClosing() { state_.store(State::kClosing); }

  const uint16_t id_;
  const DataChannelOpen params_;
  const std::weak_ptr<SctpTransport> transport_;
  std::atomic<State> state_{State::kOpen};

  mutable std::mutex mu_;  // guards the handlers
  Handler on_open_;
  MessageHandler on_message_;
  Handler on_close_;
};

}  // namespace tavrel::webrtc
