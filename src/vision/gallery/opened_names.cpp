#include "vision/gallery/opened_names.h"

#include <algorithm>

namespace tavrel::gallery {

std::optional<std::string> OpenedNames::Find(const std::string& id, std::span<const uint8_t> sealed) const {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  if (it == by_id_.end() || !std::ranges::equal(it->second.sealed, sealed)) return std::nullopt;
  return it->second.name;
}

void OpenedNames::Keep(const std::string& id, std::span<const uint8_t> sealed, std::string name) {
  std::lock_guard lock(mu_);
  if (by_id_.size() >= kMaxOpenedNames && !by_id_.contains(id)) by_id_.clear();
  by_id_.insert_or_assign(id, Kept{base::Bytes(sealed.begin(), sealed.end()), std::move(name)});
}

void OpenedNames::Forget(const std::string& id) {
  std::lock_guard lock(mu_);
  by_id_.erase(id);
}

size_t OpenedNames::size() const {
  std::lock_guard lock(mu_);
  return by_id_.size();
}

}  // namespace tavrel::gallery
