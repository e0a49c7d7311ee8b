// The packets a sender keeps so it can answer generic NACKs by sending
// them again unchanged (no RTX stream). One per outgoing SSRC; not
// thread-safe: its RtpStreamSender guards it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tavrel::webrtc {

class NackHistory {
 public:
  // Keeps the last `capacity` packets (rounded up to a power of two).
  // Storage is reused, so a steady stream allocates nothing.
  explicit NackHistory(size_t capacity = 1024);

  void Store(uint16_t sequence, std::span<const uint8_t> packet);
  // The packet sent with `sequence`, or empty when it is no longer kept.
  // Valid until the next Store.
  std::span<const uint8_t> Find(uint16_t sequence) const;

 private:
  struct Slot {
    std::vector<uint8_t> bytes;
    uint16_t sequence = 0;
    bool used = false;
  };
  std::vector<Slot> slots_;
  size_t mask_;
};

}  // namespace tavrel::webrtc
