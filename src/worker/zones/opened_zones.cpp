#include "worker/zones/opened_zones.h"

#include <algorithm>

#include "zones/zone_secrets.h"

namespace tavrel::worker {

std::shared_ptr<const OpenedZone> OpenedZones::Open(const store::StoredZone& row, const rules::Secrets* secrets) {
  {
    std::lock_guard lock(mu_);
    auto it = by_id_.find(row.id);
    if (it != by_id_.end() && it->second.secrets == secrets && it->second.text == row.definition) {
      return it->second.zone;
    }
    ++opens_;
  }
  // Opened outside the lock: a list does not hold up another.
  auto zone = std::make_shared<OpenedZone>();
  zone->def = zones::OpenZone(row.id, row.definition, secrets);
  zone->owner_members = owner_members_(zone->def);
  std::lock_guard lock(mu_);
  auto it = by_id_.find(row.id);
  if (it != by_id_.end()) {
    it->second = {row.definition, secrets, zone};
  } else if (by_id_.size() < size_t(zones::kMaxRestrictedZones)) {
    by_id_.emplace(row.id, Opened{row.definition, secrets, zone});
  }
  return zone;
}

void OpenedZones::KeepOnly(const std::vector<store::StoredZone>& rows) {
  std::lock_guard lock(mu_);
  std::erase_if(by_id_, [&](const auto& entry) {
    return std::none_of(rows.begin(), rows.end(), [&](const store::StoredZone& r) { return r.id == entry.first; });
  });
}

int64_t OpenedZones::opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

}  // namespace tavrel::worker
