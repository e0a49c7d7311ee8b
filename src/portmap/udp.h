// A small UDP socket for request/answer exchanges with read deadlines that
// also end when the context's stop token fires.
#pragma once

#include <cstdint>
#include <span>

#include "portmap/addr.h"
#include "portmap/context.h"

namespace tavrel::portmap {

class UdpSocket {
 public:
  // An unbound socket of the address family of `family_of`. Throws on failure.
  explicit UdpSocket(const Address& family_of);
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  void Bind(const Endpoint& local);
  // After this only datagrams from `peer` arrive, and a closed port on the
  // peer shows as Status::kRefused.
  void Connect(const Endpoint& peer);
  // Sends out of the interface of `local` when sending to a multicast group.
  void SetMulticastInterface(const Address& local);
  Endpoint LocalEndpoint() const;

  void Send(std::span<const uint8_t> data);
  void SendTo(std::span<const uint8_t> data, const Endpoint& to);

  enum class Status { kData, kTimeout, kStopped, kRefused };
  struct Received {
    Status status = Status::kTimeout;
    size_t size = 0;
    Endpoint from;
  };
  // One datagram, waiting until `until` passes at the latest (kTimeout) or
  // its stop token fires (kStopped). Other socket errors throw.
  Received Receive(std::span<uint8_t> buf, const Ctx& until);

 private:
  int fd_ = -1;
  int wake_ = -1;  // eventfd written when the stop token fires
};

}  // namespace tavrel::portmap
