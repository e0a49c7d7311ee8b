// People's names kept opened: a name is opened again only when its sealed
// bytes change (a rename seals it with a fresh nonce), so listing people
// again costs a comparison a name, not a cipher pass.
//
// Bounded at kMaxOpenedNames; once full it starts over empty. The names are
// held in the clear in memory only, as every reply that lists them holds
// them; nothing is written or logged. Threads: any.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/encoding.h"

namespace tavrel::gallery {

inline constexpr size_t kMaxOpenedNames = 4096;

class OpenedNames {
 public:
  // The name kept for record id from exactly these sealed bytes.
  std::optional<std::string> Find(const std::string& id, std::span<const uint8_t> sealed) const;
  // Keeps the name the sealed bytes of record id opened to.
  void Keep(const std::string& id, std::span<const uint8_t> sealed, std::string name);
  // Drops the name of a deleted record.
  void Forget(const std::string& id);
  size_t size() const;

 private:
  struct Kept {
    base::Bytes sealed;
    std::string name;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Kept> by_id_;
};

}  // namespace tavrel::gallery
