#include "webrtc/nack_history.h"

#include <algorithm>
#include <bit>

namespace tavrel::webrtc {

NackHistory::NackHistory(size_t capacity)
    : slots_(std::bit_ceil(std::max<size_t>(capacity, 1))), mask_(slots_.size() - 1) {}

void NackHistory::Store(uint16_t sequence, std::span<const uint8_t> packet) {
  Slot& slot = slots_[sequence & mask_];
  slot.bytes.assign(packet.begin(), packet.end());
  slot.sequence = sequence;
  slot.used = true;
}

std::span<const uint8_t> NackHistory::Find(uint16_t sequence) const {
  const Slot& slot = slots_[sequence & mask_];
  if (!slot.used || slot.sequence != sequence) return {};
  return slot.bytes;
}

}  // namespace tavrel::webrtc
