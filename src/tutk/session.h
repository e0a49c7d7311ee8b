// The session inside a TUTK connection, in two variants chosen by the
// camera's protocol version (Session16 below 25, Session25 from 25): it
// builds the messages the hub sends, interprets the camera's session data,
// answers its control messages, and queues its commands and frames.
//
// Threads: the connection's receive task alone calls SessionRead and so
// alone touches reassembly and reordering. Every send counter is read,
// advanced and its message written under the writer's send lock, taken here,
// so callers (commands, frames) and the receive task (replies) may send at
// once. One reader each drains commands and frames.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "camconn/conn.h"
#include "tutk/wire.h"

namespace tavrel::tutk {

// Where a session's messages go: the connection's datagram layer.
class DatagramWriter {
 public:
  virtual ~DatagramWriter() = default;
  // Serialises every send of the connection and the state sends depend on.
  virtual std::mutex& send_mutex() = 0;
  // Scrambles and sends one message; called with send_mutex() held. Throws
  // tavrel::Error "tutk: ..." when the socket fails.
  virtual void WriteLocked(std::span<const uint8_t> message) = 0;
};

enum class Outcome {
  kUnknown,          // not recognised (or too short to act on)
  kHandled,
  kCommandAck,       // the camera acknowledged the hub's command
  kFrameQueueFull,   // a frame found its queue full: the connection ends
};

using camconn::Command;

struct Frame {
  Bytes header;
  Bytes payload;
};

class Session {
 public:
  virtual ~Session() = default;

  // One login message, variant 0 or 1.
  virtual Bytes ClientStart(int variant, std::string_view user, std::string_view password) = 0;
  // Ends the queues: readers get what is queued, then nullopt.
  virtual void Close() = 0;
  virtual std::optional<Frame> RecvFrameData() = 0;
  virtual std::optional<Command> RecvIOCtrl() = 0;
  // One frame message, or nullopt when the variant has none.
  virtual std::optional<Bytes> SendFrameData(std::span<const uint8_t> header, std::span<const uint8_t> payload) = 0;
  // One command message.
  virtual Bytes SendIOCtrl(uint32_t id, std::span<const uint8_t> body) = 0;
  // Session data (datagram bytes from 28 on) from channel 0 or 1.
  virtual Outcome SessionRead(int channel, std::span<const uint8_t> data) = 0;
  // Stamps the channel's sequence number and sends; throws as the writer.
  virtual void SessionWrite(int channel, Bytes message) = 0;
};

}  // namespace tavrel::tutk
