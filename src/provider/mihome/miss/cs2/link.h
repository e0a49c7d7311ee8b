// The socket under a CS2 connection, UDP or TCP, as the connection uses it:
// one message per read and per write. Implementations: UdpLink, TcpLink.
//
// One thread reads (the handshake, then the receive task); any thread may
// write, and every message goes out in one socket write so writers never
// interleave bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace tavrel::provider::mihome::miss::cs2 {

class Link {
 public:
  virtual ~Link() = default;

  // Waits up to `wait` for the camera's next message. Returns it (valid
  // until the next Read) or nullopt when none came in time; messages from
  // other sources are skipped. Throws tavrel::Error "cs2: ..." when the
  // socket failed or the camera's stream went wrong.
  virtual std::optional<std::span<const uint8_t>> Read(std::chrono::milliseconds wait) = 0;
  // Sends one message; throws tavrel::Error "cs2: ..." on failure.
  virtual void Write(std::span<const uint8_t> message) = 0;
  // Sends one message without waiting for room (the receive task's
  // acknowledgements and pings); a message that cannot go at once is lost,
  // as the camera resends what it misses.
  virtual void Post(std::span<const uint8_t> message) = 0;
  // Writes that wait for room give up with kErrTimeout at this Unix-ms time
  // (0: no limit).
  virtual void SetWriteDeadline(int64_t unix_ms) = 0;
  // Makes waiting and later writes fail; reading ends with the owner.
  virtual void Shutdown() = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
};

}  // namespace tavrel::provider::mihome::miss::cs2
