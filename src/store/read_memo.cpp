#include "store/read_memo.h"

#include <algorithm>

namespace tavrel::store {

ReadMemo::Version ReadMemo::VersionOf(Store& s) {
  return s.Run([](Db& db) {
    return Version{db.QueryInt("PRAGMA data_version").value_or(0), db.QueryInt("PRAGMA schema_version").value_or(0),
                   db.TotalChanges()};
  });
}

std::shared_ptr<const void> ReadMemo::Find(const std::string& key, const Version& v) {
  std::lock_guard lock(mu_);
  if (!(v == version_)) {
    kept_.clear();
    version_ = v;
    return nullptr;
  }
  const auto it = kept_.find(key);
  if (it == kept_.end()) return nullptr;
  it->second.used = ++clock_;
  return it->second.value;
}

void ReadMemo::Keep(const std::string& key, const Version& v, std::shared_ptr<const void> value) {
  std::lock_guard lock(mu_);
  // Another caller saw a newer database meanwhile: the value is outdated.
  if (!(v == version_) || max_ == 0) return;
  if (kept_.size() >= max_ && !kept_.contains(key)) {
    kept_.erase(std::min_element(kept_.begin(), kept_.end(),
                                 [](const auto& a, const auto& b) { return a.second.used < b.second.used; }));
  }
  kept_[key] = Kept{std::move(value), ++clock_};
}

}  // namespace tavrel::store
