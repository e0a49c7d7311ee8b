#include "analysis/cleanup.h"

#include "analysis/pictures.h"
#include "store/events.h"

namespace tavrel::analysis {

CleanupResult RemoveExpiredEvents(store::Store& store, const std::filesystem::path& data_dir, int64_t cutoff_ms) {
  CleanupResult out;
  try {
    for (;;) {
      const auto [ids, snapshots] = store::ExpiredEvents(store, cutoff_ms, kCleanupBatch);
      if (ids.empty()) break;
      store::DeleteEvents(store, ids);
      // Files go only after their rows: a failed deletion leaves no row
      // naming a missing picture.
      for (const auto& snapshot : snapshots) RemovePictures(data_dir, snapshot);
      out.removed += int64_t(ids.size());
      if (int64_t(ids.size()) < kCleanupBatch) break;
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  return out;
}

}  // namespace tavrel::analysis
