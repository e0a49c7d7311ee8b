// A CS2 connection over TCP: every message framed by an 8-byte header (see
// message.h), read through a 4096-byte buffer.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "provider/mihome/miss/cs2/link.h"

namespace tavrel::provider::mihome::miss::cs2 {

class TcpLink : public Link {
 public:
  // Connects within `timeout` on `clock`; throws tavrel::Error
  // "cs2: dial tcp ...: ..." on failure or time-out.
  static std::unique_ptr<TcpLink> Dial(const std::string& ip, uint16_t port, base::Clock& clock,
                                       std::chrono::milliseconds timeout);
  ~TcpLink() override;

  // Throws kErrFrameTooLong for a frame longer than a CS2 message.
  std::optional<std::span<const uint8_t>> Read(std::chrono::milliseconds wait) override;
  void Write(std::span<const uint8_t> message) override;
  void Post(std::span<const uint8_t> message) override;
  void SetWriteDeadline(int64_t unix_ms) override;
  void Shutdown() override;
  std::string RemoteAddr() const override;
  std::string LocalAddr() const override;

 private:
  struct Socket;
  TcpLink(std::unique_ptr<Socket> s);
  std::unique_ptr<Socket> s_;
};

}  // namespace tavrel::provider::mihome::miss::cs2
