// What the receive task does with each message a camera sends once the
// connection is up: data goes to its channel (in order and acknowledged over
// UDP, as it comes over TCP, with at most one ping a second to the camera),
// acknowledgements of commands are reported, pings are answered, the rest
// is ignored. No I/O of its own: replies leave through the Listener, time is
// an argument.
//
// One receive task calls Dispatch; the channels' record queues may be read
// from any thread.
#pragma once

#include <cstdint>
#include <span>

#include "provider/mihome/miss/cs2/data_channel.h"

namespace tavrel::provider::mihome::miss::cs2 {

class Receiver {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    // A message for the camera (acknowledgement, ping or ping answer). Must
    // not block.
    virtual void Send(std::span<const uint8_t> message) = 0;
    // The camera acknowledged the command message with this sequence number.
    virtual void OnCommandAck(uint16_t seq) = 0;
  };

  // Queue sizes: a few command replies; media for a reader that falls behind
  // by a second or two. Out-of-order media kept while waiting for a gap.
  static constexpr size_t kCommandQueue = 10;
  static constexpr size_t kMediaQueue = 512;
  static constexpr size_t kMediaReorder = 250;

  Receiver(bool tcp, Listener& listener);

  // One message as read from the socket. Returns false when the connection
  // must end: a channel was announced a record over kMaxRecord.
  bool Dispatch(std::span<const uint8_t> message, int64_t now_ms);

  DataChannel& commands() { return commands_; }
  DataChannel& media() { return media_; }
  // The channel that overflowed, when Dispatch returned false.
  const DataChannel* overflowed() const;

 private:
  void OnData(std::span<const uint8_t> message, int64_t now_ms);
  void OnUnknown(std::span<const uint8_t> message, int64_t now_ms);

  const bool tcp_;
  Listener& listener_;
  DataChannel commands_;
  DataChannel media_;
  int64_t next_ping_ms_ = 0;
  // Unknown messages are logged at most once a second, with how many came.
  int64_t next_unknown_log_ms_ = 0;
  uint64_t unknown_since_log_ = 0;
};

}  // namespace tavrel::provider::mihome::miss::cs2
