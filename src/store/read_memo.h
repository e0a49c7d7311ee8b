// Values read from the store, kept while the database holds what it held
// when they were read: a row or table changed by this connection, or a
// commit of another (another process on the same file), drops every kept
// value. For
// costly reads that callers repeat over rows that seldom change, such as
// the statistics of a range asked again.
//
// Threads: any; one mutex guards the kept values, and no read runs under
// it. A read that throws keeps nothing and the error reaches the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "store/store.h"

namespace tavrel::store {

// A memo key: a name, then fields in a fixed order, each written so that
// no two lists of fields give the same text.
class MemoKey {
 public:
  explicit MemoKey(std::string_view what) { Add(what); }
  MemoKey& Add(std::string_view text) {
    key_ += std::to_string(text.size());
    key_ += ':';
    key_ += text;
    return *this;
  }
  MemoKey& Add(int64_t n) {
    key_ += std::to_string(n);
    key_ += ';';
    return *this;
  }
  const std::string& text() const { return key_; }

 private:
  std::string key_;
};

class ReadMemo {
 public:
  // Keeps at most max_values; the least recently used goes first.
  explicit ReadMemo(size_t max_values) : max_(max_values) {}

  // The value under key: the kept one while the database is unchanged,
  // else read() (a T), kept when no change landed while it ran. One key
  // names values of one type only.
  template <class T, class F>
  std::shared_ptr<const T> Get(Store& s, const std::string& key, F&& read) {
    const Version v = VersionOf(s);
    if (std::shared_ptr<const void> kept = Find(key, v)) return std::static_pointer_cast<const T>(kept);
    auto value = std::make_shared<const T>(read());
    if (VersionOf(s) == v) Keep(key, v, value);
    return value;
  }

 private:
  // What the database holds, as far as this connection can tell.
  struct Version {
    int64_t others = 0;  // PRAGMA data_version: moves with others' commits
    int64_t schema = 0;  // PRAGMA schema_version: moves with every table change
    int64_t own = 0;     // rows this connection changed
    bool operator==(const Version&) const = default;
  };
  struct Kept {
    std::shared_ptr<const void> value;
    uint64_t used = 0;
  };

  static Version VersionOf(Store& s);
  std::shared_ptr<const void> Find(const std::string& key, const Version& v);
  void Keep(const std::string& key, const Version& v, std::shared_ptr<const void> value);

  const size_t max_;
  std::mutex mu_;  // guards what follows
  Version version_;
  uint64_t clock_ = 0;  // the last use's stamp
  std::map<std::string, Kept> kept_;
};

}  // namespace tavrel::store
