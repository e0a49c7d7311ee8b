// Datagrams gathered on one thread and sent together with sendmmsg: one
// system call for a frame's packets to many viewers instead of one each.
// Where the kernel offers UDP GSO (UDP_SEGMENT), a run of datagrams of one
// size to one destination (the last may be shorter) goes out as one
// message the kernel cuts into those datagrams, so the stack is walked
// once per run instead of once per packet.
//
// The batch copies each datagram into its own fixed slots (no allocation
// per packet) and keeps its socket alive until it is sent. Sending never
// blocks: a datagram the kernel refuses (full buffer, unreachable) is
// dropped as a plain sendto would drop it, and the rest still go out.
// Where sendmmsg is missing, each datagram goes out with sendmsg; where
// the kernel refuses a segmented message, its datagrams go out one by one
// and the batch sends no more segmented ones.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace tavrel::webrtc {

class UdpBatch {
 public:
  static constexpr size_t kCapacity = 128;
  static constexpr size_t kMaxDatagram = 1536;
  // A run's limits: the kernel's segment count (UDP_MAX_SEGMENTS) and the
  // 64 KiB of one UDP datagram, with room for the headers; and segments
  // that fit a 1500-byte MTU, since the kernel refuses to fragment them.
  static constexpr size_t kMaxSegments = 64;
  static constexpr size_t kMaxRunBytes = 65000;
  static constexpr size_t kMaxSegment = 1400;
  // The system call, replaceable to test short results and refusals.
  using SendManyFn = int (*)(int fd, mmsghdr* messages, unsigned count, int flags);

  // `gso` false sends every datagram on its own.
  explicit UdpBatch(SendManyFn send_many = nullptr, bool gso = KernelOffersGso());
  ~UdpBatch();
  UdpBatch(const UdpBatch&) = delete;
  UdpBatch& operator=(const UdpBatch&) = delete;

  // Whether this kernel knows UDP_SEGMENT (an older one would ignore the
  // option and send one oversized datagram). Asked once per process.
  static bool KernelOffersGso();

  // Queues one datagram on `fd`, which `socket` keeps open. Sends what is
  // queued first when the batch is full or the socket differs; a datagram
  // larger than a slot is sent at once, after what is queued.
  void Add(const std::shared_ptr<const void>& socket, int fd, const sockaddr* to, socklen_t to_len,
           std::span<const uint8_t> datagram);
  // Room for `count` datagrams (at most kMaxRoom) to one destination, each
  // kMaxDatagram bytes, to be written in place and queued with Commit
  // before anything else is added; sends what is queued first when the
  // batch has not that room or the socket differs.
  static constexpr size_t kMaxRoom = 16;
  std::span<const std::span<uint8_t>> Reserve(const std::shared_ptr<const void>& socket, int fd, const sockaddr* to,
                                              socklen_t to_len, size_t count);
  // Queues the first sizes[i] bytes of room i, in order; a size of 0
  // leaves that room unsent.
  void Commit(std::span<const size_t> sizes);
  void Flush();
  size_t size() const { return count_; }
  // False once the kernel refused a segmented message (no GSO on a device).
  bool gso() const { return gso_; }

 private:
  struct Slot {
    sockaddr_storage to;
    std::array<uint8_t, kMaxDatagram> bytes;
  };
  // One message: a lone datagram, or a run the kernel segments.
  struct Run {
    size_t segment = 0;  // size of every datagram but the last
    size_t bytes = 0;
    bool open = true;  // false once a shorter datagram ended it
    alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(uint16_t))> control{};
  };
  bool Extends(const Run& run, const mmsghdr& m, const sockaddr* to, socklen_t to_len, size_t size) const;
  // Queues the datagram written in the next free slot.
  void Queue(const sockaddr* to, socklen_t to_len, size_t size);
  // Sends the datagrams of message `m` one by one (no segmentation).
  void SendEach(const mmsghdr& m, bool through_send_many);

  SendManyFn send_many_;
  bool gso_;
  std::shared_ptr<const void> socket_;
  int fd_ = -1;
  size_t count_ = 0;     // datagrams queued
  size_t messages_ = 0;  // messages they make
  std::array<Slot, kCapacity> slots_;
  std::array<iovec, kCapacity> iovs_;  // one per datagram, a run's adjacent
  std::array<mmsghdr, kCapacity> mmsgs_;
  std::array<Run, kCapacity> runs_;
  std::array<std::span<uint8_t>, kMaxRoom> room_;  // what Reserve lent
  sockaddr_storage room_to_;
  socklen_t room_to_len_ = 0;
};

}  // namespace tavrel::webrtc
