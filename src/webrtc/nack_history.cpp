#include "webrtc/nack_history.h"

#include <algorithm>
#include <bit>

namespace tavrel::webrtc {

NackHistory::NackHistory(size_t capacity, size_t max_bytes)
    : slots_(std::bit_ceil(std::max<size_t>(capacity, 1))), mask_(slots_.size() - 1), max_bytes_(max_bytes) {}

void NackHistory::Drop(Slot& slot) {
  if (!slot.used) return;
  bytes_ -= slot.packet.payload.size();
  slot.owner.reset();
  slot.used = false;
}

void NackHistory::Store(const KeptPacket& packet, const std::shared_ptr<const void>& owner) {
  // Packets leave oldest first, so the owner moved on to the newest packet
  // of its run outlives every older one still kept.
  std::shared_ptr<const void> held;
  const uint16_t previous = static_cast<uint16_t>(packet.sequence - 1);
  if (Slot& p = slots_[previous & mask_]; owner && p.used && p.packet.sequence == previous && p.owner == owner) {
    held = std::move(p.owner);
  } else {
    held = owner;
  }
  Slot& slot = slots_[packet.sequence & mask_];
  Drop(slot);
  slot.packet = packet;
  if (owner) {
    slot.owner = std::move(held);
  } else {
    slot.copy.assign(packet.payload.begin(), packet.payload.end());
    slot.packet.payload = slot.copy;
  }
  slot.used = true;
  bytes_ += packet.payload.size();
  if (!any_ || static_cast<uint16_t>(packet.sequence - oldest_) > mask_) {
    oldest_ = static_cast<uint16_t>(packet.sequence - (any_ ? mask_ : 0));
  }
  any_ = true;
  // Oldest first, never the packet just kept.
  while (bytes_ > max_bytes_ && oldest_ != packet.sequence) {
    Slot& old = slots_[oldest_ & mask_];
    if (old.used && old.packet.sequence == oldest_) Drop(old);
    ++oldest_;
  }
}

std::optional<KeptPacket> NackHistory::Find(uint16_t sequence) const {
  const Slot& slot = slots_[sequence & mask_];
  if (!slot.used || slot.packet.sequence != sequence) return std::nullopt;
  return slot.packet;
}

}  // namespace tavrel::webrtc
