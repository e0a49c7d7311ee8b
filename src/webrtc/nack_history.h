// The packets a sender keeps so it can answer generic NACKs by sending
// them again unchanged (no RTX stream): the header fields they were sent
// with and their payload. A payload shared by every viewer of a stream (the fan-out
// packetizes a frame once) is kept by reference, its owner held alive;
// any other is copied into the slot. A frame's packets share one
// reference to their owner, carried by the newest of them still kept:
// every viewer's sender refers to the same frame, so counting it per
// packet would have the fan-out's lanes contend on that count. Bounded
// both in packets and in the
// payload bytes referenced, so a viewer never pins more than that of the
// stream's frames. One per outgoing SSRC; not thread-safe: its
// RtpStreamSender guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tavrel::webrtc {

struct KeptPacket {
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint8_t payload_type = 0;
  bool marker = false;
  uint32_t abs_send_time = 0;
  std::span<const uint8_t> payload;
};

class NackHistory {
 public:
  static constexpr size_t kDefaultMaxBytes = 1 << 20;

  // Keeps the last `capacity` packets (rounded up to a power of two), and
  // drops the oldest while their payloads add up to more than `max_bytes`.
  // Copies reuse their slot's storage, so a steady stream allocates
  // nothing.
  explicit NackHistory(size_t capacity = 1024, size_t max_bytes = kDefaultMaxBytes);

  // Keeps `packet` (sequence numbers in sending order): its payload by
  // reference while `owner` is set (owner keeps it alive), else a copy.
  void Store(const KeptPacket& packet, const std::shared_ptr<const void>& owner);
  // The packet sent with `sequence`, or nothing when it is no longer kept.
  // Its payload is valid until the next Store.
  std::optional<KeptPacket> Find(uint16_t sequence) const;
  // Payload bytes kept now.
  size_t bytes() const { return bytes_; }

 private:
  struct Slot {
    KeptPacket packet;
    std::shared_ptr<const void> owner;
    std::vector<uint8_t> copy;
    bool used = false;
  };
  void Drop(Slot& slot);

  std::vector<Slot> slots_;
  size_t mask_;
  size_t max_bytes_;
  size_t bytes_ = 0;
  uint16_t oldest_ = 0;  // the oldest sequence that may still be kept
  bool any_ = false;
};

}  // namespace tavrel::webrtc
