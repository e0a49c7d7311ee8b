// A sender carries one track's packets to one consumer. The receiver's input
// puts each packet into the sender's bounded queue without blocking (a full
// queue drops the packet and counts it, and the next packet queued carries
// the count in `lost_before`); the sender's own delivery thread takes packets out and
// calls its handler, one at a time, in order.
//
// The sender owns its delivery thread and joins it when destroyed: whoever
// lets go of the last reference (its consumer or receiver) waits for the
// handler call in progress, which Stop has already told to be the last.
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "base/cancel.h"
#include "live/media.h"

namespace tavrel::live {

class Sender : public std::enable_shared_from_this<Sender> {
 public:
  static constexpr size_t kQueueLen = 256;

  // The delivery thread starts at once.
  static std::shared_ptr<Sender> Start(Media media, Codec codec, PacketHandler handler, size_t queue_len = kQueueLen);
  ~Sender();

  const Media& media() const { return media_; }
  const Codec& codec() const { return codec_; }

  // Queues a packet that owns its payload; never blocks. False when full or
  // stopped (counted as dropped when full).
  bool Push(const Packet& packet);

  // Closes the queue; packets still queued are dropped and the handler is not
  // called again once the current call returns. Never waits for the delivery
  // thread (it may be waiting for a lock the caller holds), so it is safe
  // from any thread, the delivery thread included.
  void Stop();
  bool Stopped() const { return stopped_.load(std::memory_order_acquire); }

  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  Sender(Media media, Codec codec, PacketHandler handler, size_t queue_len);
  void Deliver();

  const Media media_;
  const Codec codec_;
  PacketHandler handler_;  // the delivery thread's alone once it runs
  base::BoundedQueue<Packet> queue_;
  std::atomic<bool> stopped_{false};
  std::atomic<uint64_t> dropped_{0};
  std::atomic<uint32_t> lost_{0};  // packets dropped since the last one queued
  std::jthread thread_;  // last: started once everything else is built
};

}  // namespace tavrel::live
