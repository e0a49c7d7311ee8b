// Maps keyed by text, looked up by a view: a row read in place finds its
// bucket without copying the key, which is copied only when added.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tavrel::base {

template <class V>
using TextMap = std::map<std::string, V, std::less<>>;

// The value of key, value-initialised when missing.
template <class V>
V& Slot(TextMap<V>& m, std::string_view key) {
  auto it = m.lower_bound(key);
  if (it == m.end() || it->first != key) it = m.emplace_hint(it, std::string(key), V{});
  return it->second;
}

}  // namespace tavrel::base
