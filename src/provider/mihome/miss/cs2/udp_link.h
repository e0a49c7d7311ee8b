// A CS2 connection's UDP socket: bound to an ephemeral port on all
// interfaces, talking to one camera. Only datagrams from the camera's IP
// address are read; the camera's port is the one its last handshake answer
// came from.
#pragma once

#include <memory>
#include <string>

#include "provider/mihome/miss/cs2/link.h"

namespace tavrel::provider::mihome::miss::cs2 {

class UdpLink : public Link {
 public:
  // Throws tavrel::Error "cs2: ..." when the socket cannot be opened.
  UdpLink(const std::string& ip, uint16_t port);
  ~UdpLink() override;

  struct Datagram {
    std::span<const uint8_t> bytes;  // valid until the next read
    uint16_t port;
  };
  // As Read, for datagrams of at least min_size bytes, with their port.
  std::optional<Datagram> ReadFrom(std::chrono::milliseconds wait, size_t min_size);
  void SetPeerPort(uint16_t port);
  uint16_t peer_port() const;

  std::optional<std::span<const uint8_t>> Read(std::chrono::milliseconds wait) override;
  void Write(std::span<const uint8_t> message) override;
  void Post(std::span<const uint8_t> message) override;
  void SetWriteDeadline(int64_t) override {}
  void Shutdown() override {}
  std::string RemoteAddr() const override;
  std::string LocalAddr() const override;

 private:
  struct Socket;
  std::unique_ptr<Socket> s_;
};

}  // namespace tavrel::provider::mihome::miss::cs2
