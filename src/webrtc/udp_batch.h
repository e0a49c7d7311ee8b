// Datagrams gathered on one thread and sent together with sendmmsg: one
// system call for a frame's packets to many viewers instead of one each.
// The batch copies each datagram into its own fixed slots (no allocation
// per packet) and keeps its socket alive until it is sent. Sending never
// blocks: a datagram the kernel refuses (full buffer, unreachable) is
// dropped as a plain sendto would drop it, and the rest still go out.
// Where sendmmsg is missing, each datagram goes out with sendmsg.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace tavrel::webrtc {

class UdpBatch {
 public:
  static constexpr size_t kCapacity = 64;
  static constexpr size_t kMaxDatagram = 1536;
  // The system call, replaceable to test short results and refusals.
  using SendManyFn = int (*)(int fd, mmsghdr* messages, unsigned count, int flags);

  explicit UdpBatch(SendManyFn send_many = nullptr);
  ~UdpBatch();
  UdpBatch(const UdpBatch&) = delete;
  UdpBatch& operator=(const UdpBatch&) = delete;

  // Queues one datagram on `fd`, which `socket` keeps open. Sends what is
  // queued first when the batch is full or the socket differs; a datagram
  // larger than a slot is sent at once, after what is queued.
  void Add(std::shared_ptr<const void> socket, int fd, const sockaddr* to, socklen_t to_len,
           std::span<const uint8_t> datagram);
  void Flush();
  size_t size() const { return count_; }

 private:
  struct Slot {
    sockaddr_storage to;
    std::array<uint8_t, kMaxDatagram> bytes;
    iovec iov;
  };
  SendManyFn send_many_;
  std::shared_ptr<const void> socket_;
  int fd_ = -1;
  size_t count_ = 0;
  std::array<Slot, kCapacity> slots_;
  std::array<mmsghdr, kCapacity> messages_;
};

}  // namespace tavrel::webrtc
