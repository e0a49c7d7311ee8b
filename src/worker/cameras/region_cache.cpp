#include "worker/cameras/region_cache.h"

#include <exception>

namespace tavrel::worker {

void RegionCache::SetReader(ReadTracking read) {
  std::lock_guard lock(mu_);
  read_ = std::move(read);
}

zones::Regions RegionCache::Of(const std::string& did) {
  std::lock_guard lock(mu_);
  const int64_t now = clock_.NowMs();
  auto it = entries_.find(did);
  if (it != entries_.end() && now >= it->second.at_ms && now - it->second.at_ms <= keep_ms_) return it->second.zones;
  zones::Regions regions;
  try {
    regions = zones::ZoneRegions(read_(did));
  } catch (const std::exception&) {
  }
  entries_[did] = {now, regions};
  return regions;
}

}  // namespace tavrel::worker
