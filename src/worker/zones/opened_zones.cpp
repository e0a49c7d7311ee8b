#include "worker/zones/opened_zones.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "zones/zone_secrets.h"

namespace tavrel::worker {

bool OpenedZones::Kept(const store::StoredZone& row, const rules::Secrets* secrets) const {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(row.id);
  return it != by_id_.end() && it->second.secrets == secrets && it->second.text == row.definition;
}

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

std::vector<std::shared_ptr<const OpenedZone>> OpenedZones::OpenAll(const std::vector<store::StoredZone>& rows,
                                                                    const rules::Secrets* secrets) {
  std::vector<std::shared_ptr<const OpenedZone>> out(rows.size());
  auto open = [&](size_t i) {
    try {
      out[i] = Open(rows[i], secrets);
    } catch (const std::exception&) {
      // left empty: the zone answers 500 when read alone
    }
  };
  const auto fresh = std::count_if(rows.begin(), rows.end(), [&](const auto& r) { return !Kept(r, secrets); });
  const unsigned threads = std::min({kOpenThreads, std::max(1u, std::thread::hardware_concurrency()),
                                     static_cast<unsigned>(fresh)});
  if (threads <= 1) {
    for (size_t i = 0; i < rows.size(); ++i) open(i);
    return out;
  }
  // Each thread takes the next row; every result lands in its row's place.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < rows.size();) open(i);
  };
  {
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(work);
      } catch (const std::system_error&) {
        break;  // no thread to be had: this one does the rest
      }
    }
    work();
  }
  return out;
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
