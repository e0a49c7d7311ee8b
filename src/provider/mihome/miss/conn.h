// The transport under the MISS client: numbered command records and media
// records (a 32-byte header and a payload), met by the CS2 connection and
// the TUTK connection through the adapters below.
//
// Threads: as the transports underneath: one reader of commands, one reader
// of media, writes from any thread, Close from any thread at any time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tavrel::tutk {
class Conn;
}

namespace tavrel::provider::mihome::miss {

namespace cs2 {
class Conn;
}

struct Command {
  uint32_t id = 0;
  std::vector<uint8_t> body;
};

// One media record; its first header_size bytes are the header (fewer than
// 32 when the camera sent a short record), the rest the payload.
struct MediaRecord {
  std::vector<uint8_t> bytes;
  size_t header_size = 0;
  std::span<const uint8_t> header() const { return std::span(bytes).first(header_size); }
  std::span<const uint8_t> payload() const { return std::span(bytes).subspan(header_size); }
};

class Conn {
 public:
  virtual ~Conn() = default;
  // Sends one command and waits for the transport's acknowledgement.
  virtual void WriteCommand(uint32_t id, std::span<const uint8_t> body) = 0;
  // Sends one command once without waiting (a parting command).
  virtual void SendCommandOnce(uint32_t id, std::span<const uint8_t> body) = 0;
  // The next command; throws the transport's error once it has ended.
  virtual Command ReadCommand() = 0;
  virtual void WritePacket(std::span<const uint8_t> header, std::span<const uint8_t> payload) = 0;
  // The next media record; throws the transport's error once it has ended.
  virtual MediaRecord ReadPacket() = 0;
  // Past this Unix-ms time the transport ends with its time-out; 0 clears.
  virtual void SetDeadline(int64_t unix_ms) = 0;
  virtual void Close() = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual std::string Protocol() const = 0;  // "cs2+udp", "cs2+tcp", "tutk+udp"
  virtual std::string Version() const = 0;   // "CS2", "TUTK/25 SDK 3.1.10.8"
};

std::unique_ptr<Conn> AdaptCs2(std::unique_ptr<cs2::Conn> conn);
std::unique_ptr<Conn> AdaptTutk(std::unique_ptr<tutk::Conn> conn);

}  // namespace tavrel::provider::mihome::miss
