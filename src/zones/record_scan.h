// The fast reader of the zone records kept in the store (internal to the
// package): the text their writer gives (keys in its order, each optional
// one left out or there, null only where it writes null) read in one pass
// through the record's own Fields. Any other text gives nothing, and the
// caller takes ReadRecord, so a record read either way is the same.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json_scan.h"
#include "zones/record_fields.h"

namespace tavrel::zones {
namespace record_scan {

template <class R>
void ScanInto(json::Scanner& s, R& out) requires std::is_class_v<R>;

inline void ScanInto(json::Scanner& s, std::string& out) { out = s.Text(); }
inline void ScanInto(json::Scanner& s, bool& out) { out = s.Bool(); }
inline void ScanInto(json::Scanner& s, int64_t& out) { out = s.Int(); }
inline void ScanInto(json::Scanner& s, std::map<std::string, std::string>& out) {
  json::ScanObject(s, [&](std::string_view key) {
    // The parser keeps a repeated key's last value; left to it.
    if (!out.emplace(key, s.Text()).second) throw json::OtherForm{};
  });
}
template <class T>
void ScanInto(json::Scanner& s, std::vector<T>& out) {
  s.Expect('[');
  if (s.Take(']')) return;
  do {
    ScanInto(s, out.emplace_back());
  } while (s.Take(','));
  s.Expect(']');
}
template <class T>
void ScanInto(json::Scanner& s, std::optional<T>& out) {
  ScanInto(s, out.emplace());
}

// Visits the fields in their order, each read when the next key is its own.
// A null member reads as absent, as in ReadRecord.
class Visitor : public record_json::ReadsAlike<Visitor> {
 public:
  explicit Visitor(json::Scanner& s) : s_(s) {
    s_.Expect('{');
    if (!s_.Take('}')) NextKey();
  }
  // All the members taken: what remains is the object's end.
  void Done() {
    if (key_) throw json::OtherForm{};
  }

  template <class T>
  void Always(const char* key, T& v) {
    if (!key_ || *key_ != key) return;
    if (!s_.Word("null")) ScanInto(s_, v);
    if (s_.Take(',')) {
      NextKey();
    } else {
      s_.Expect('}');
      key_.reset();
    }
  }

 private:
  void NextKey() {
    key_ = s_.Text();
    s_.Expect(':');
  }

  json::Scanner& s_;
  std::optional<std::string_view> key_;
};

template <class R>
void ScanInto(json::Scanner& s, R& out) requires std::is_class_v<R> {
  Visitor v(s);
  Fields(out, v);
  v.Done();
}

}  // namespace record_scan

template <class R>
std::optional<R> ScanRecord(std::string_view text) {
  json::Scanner s(text);
  R out{};
  try {
    record_scan::ScanInto(s, out);
  } catch (const json::OtherForm&) {
    return std::nullopt;
  }
  if (!s.AtEnd()) return std::nullopt;
  return out;
}

}  // namespace tavrel::zones
