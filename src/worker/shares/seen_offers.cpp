#include "worker/shares/seen_offers.h"

#include <iterator>

namespace tavrel::worker {

bool SeenOffers::Fresh(const std::string& id, int64_t now_ms) {
  std::lock_guard lock(mu_);
  for (auto it = seen_.begin(); it != seen_.end();) {
    it = now_ms - it->second > kSeenOfferMs ? seen_.erase(it) : std::next(it);
  }
  if (auto it = seen_.find(id); it != seen_.end()) {
    // Seen again: it stays refused for 240 s from now.
    it->second = now_ms;
    return false;
  }
  if (seen_.size() >= capacity_) return false;
  seen_[id] = now_ms;
  return true;
}

}  // namespace tavrel::worker
