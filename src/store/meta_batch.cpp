#include "store/meta_batch.h"

#include "store/db.h"

namespace tavrel::store {

void SetMetaValues(Store& s, const std::vector<std::pair<std::string, std::string>>& values) {
  s.Tx([&](Db& db) {
    for (const auto& [key, value] : values) {
      db.Run("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT (key) DO UPDATE SET value = excluded.value", key,
             value);
    }
  });
}

}  // namespace tavrel::store
