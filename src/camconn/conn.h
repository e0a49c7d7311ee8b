// The connection a camera transport gives the camera client above it:
// numbered command records, and media records of a header and a payload.
// The CS2 connection implements it (provider/mihome/miss/cs2/conn.h); the
// TUTK connection, whose frames keep header and payload apart, is seen
// through tutk::AsCameraConn (tutk/camera_conn.h).
//
// Threads: one thread reads commands and one reads media; writes come from
// any thread (one command in flight at a time, media writes never
// interleave); Close may come from any thread, more than once, also while a
// command waits or a reader is blocked.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tavrel::camconn {

struct Command {
  uint32_t id = 0;
  std::vector<uint8_t> body;
};

// One media record; its first header_size bytes are the header (fewer than
// a full header when the camera sent a short record), the rest the payload.
struct MediaRecord {
  std::vector<uint8_t> bytes;
  size_t header_size = 0;
  std::span<const uint8_t> header() const { return std::span(bytes).first(std::min(header_size, bytes.size())); }
  std::span<const uint8_t> payload() const { return std::span(bytes).subspan(std::min(header_size, bytes.size())); }
};

class Conn {
 public:
  virtual ~Conn() = default;

  // The next command from the camera. Once the connection has ended and the
  // queue is empty, throws the transport's terminal error (its time-out,
  // its closed error, or the fault that ended it).
  virtual Command ReadCommand() = 0;
  // Sends one command and returns once the camera acknowledged it (or once
  // written, where the transport itself is reliable); a command the camera
  // never acknowledges fails with the transport's kErrNotAcknowledged.
  // Throws the terminal error when the connection ends meanwhile, or a
  // write error.
  virtual void WriteCommand(uint32_t id, std::span<const uint8_t> body) = 0;
  // Sends one command once and returns without waiting for its
  // acknowledgement: a parting command right before Close, which a dead
  // camera must not hold up. Left out when another command is waiting for
  // its acknowledgement. Throws the terminal error or a write error.
  virtual void SendCommandOnce(uint32_t id, std::span<const uint8_t> body) = 0;
  // The next media record; at the end, the terminal error as ReadCommand.
  virtual MediaRecord ReadPacket() = 0;
  // Sends one media record once (never resent). Throws a write error.
  virtual void WritePacket(std::span<const uint8_t> header, std::span<const uint8_t> payload) = 0;

  // Once the clock passes this Unix-ms time the connection ends with the
  // transport's time-out (records already queued can still be read). 0
  // clears it.
  virtual void SetDeadline(int64_t unix_ms) = 0;
  // Ends the connection: ends a waiting command and blocked readers with
  // the transport's closed error.
  virtual void Close() = 0;

  virtual std::string RemoteAddr() const = 0;
  virtual std::string Protocol() const = 0;  // "cs2+udp", "cs2+tcp", "tutk+udp"
  virtual std::string Version() const = 0;   // "CS2", "TUTK/25 SDK 3.1.10.8"
};

}  // namespace tavrel::camconn
