// The JSON form of the zone records kept in the store (incidents, the
// runtime column), each record's fields listed once for reading and writing
// (internal to the package). A record type R provides
//
//   template <class T, class V> void Fields(T& r, V& v) requires Is<T, R>;
//
// calling, in key order, v.Always(key, field) for keys always written,
// v(key, field) for keys left out when zero, false, empty or absent, and
// v.NullList(key, list) for lists written as null while empty. Reading is
// lenient: unknown keys are ignored, null reads as absent, and a value of
// the wrong type throws json::DecodeError.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json.h"
#include "zones/json_read.h"

namespace tavrel::zones {

template <class T, class R>
concept Is = std::is_same_v<std::remove_const_t<T>, R>;

template <class R>
json::OrderedJson WriteRecord(const R& record);
template <class R>
R ReadRecord(const json::Json& value);

namespace record_json {

inline bool Empty(const std::string& v) { return v.empty(); }
inline bool Empty(bool v) { return !v; }
inline bool Empty(int64_t v) { return v == 0; }
template <class T>
bool Empty(const std::vector<T>& v) {
  return v.empty();
}
template <class K, class T>
bool Empty(const std::map<K, T>& v) {
  return v.empty();
}
template <class T>
bool Empty(const std::optional<T>& v) {
  return !v.has_value();
}

inline json::OrderedJson ToJson(const std::string& v) { return v; }
inline json::OrderedJson ToJson(bool v) { return v; }
inline json::OrderedJson ToJson(int64_t v) { return v; }
inline json::OrderedJson ToJson(const std::map<std::string, std::string>& v) { return v; }
template <class R>
json::OrderedJson ToJson(const R& record) requires std::is_class_v<R> {
  return WriteRecord(record);
}
template <class T>
json::OrderedJson ToJson(const std::vector<T>& v) {
  json::OrderedJson out = json::OrderedJson::array();
  for (const auto& item : v) out.push_back(ToJson(item));
  return out;
}
template <class T>
json::OrderedJson ToJson(const std::optional<T>& v) {
  return ToJson(*v);
}

inline void Read(const json::Json& j, std::string& out, std::string_view key) { out = json::AsString(j, key); }
inline void Read(const json::Json& j, bool& out, std::string_view key) { out = json::AsBool(j, key); }
inline void Read(const json::Json& j, int64_t& out, std::string_view key) { out = json::AsInt64(j, key); }
inline void Read(const json::Json& j, std::map<std::string, std::string>& out, std::string_view key) {
  out.clear();
  for (const auto& [k, v] : AsObject(j).items()) out[k] = json::AsString(v, key);
}
template <class R>
void Read(const json::Json& j, R& out, std::string_view) requires std::is_class_v<R> {
  out = ReadRecord<R>(j);
}
template <class T>
void Read(const json::Json& j, std::vector<T>& out, std::string_view key) {
  out = ListOf<T>(j, key, [&](const json::Json& item) {
    T t{};
    Read(item, t, key);
    return t;
  });
}
template <class T>
void Read(const json::Json& j, std::optional<T>& out, std::string_view key) {
  T t{};
  Read(j, t, key);
  out = std::move(t);
}

struct Writer {
  json::OrderedJson out = json::OrderedJson::object();
  template <class T>
  void Always(const char* key, const T& v) {
    out[key] = ToJson(v);
  }
  template <class T>
  void operator()(const char* key, const T& v) {
    if (!Empty(v)) out[key] = ToJson(v);
  }
  template <class T>
  void NullList(const char* key, const std::vector<T>& v) {
    out[key] = v.empty() ? json::OrderedJson(nullptr) : ToJson(v);
  }
};

// A reader takes each kind of key alike, through its own Always.
template <class D>
struct ReadsAlike {
  template <class T>
  void operator()(const char* key, T& v) {
    static_cast<D&>(*this).Always(key, v);
  }
  template <class T>
  void NullList(const char* key, std::vector<T>& v) {
    static_cast<D&>(*this).Always(key, v);
  }
};

struct Reader : ReadsAlike<Reader> {
  const json::Json& in;
  template <class T>
  void Always(const char* key, T& v) {
    if (const json::Json* m = Member(in, key)) Read(*m, v, key);
  }
};

}  // namespace record_json

template <class R>
json::OrderedJson WriteRecord(const R& record) {
  record_json::Writer w;
  Fields(record, w);
  return std::move(w.out);
}

template <class R>
R ReadRecord(const json::Json& value) {
  record_json::Reader r{{}, AsObject(value)};
  R record{};
  Fields(record, r);
  return record;
}

}  // namespace tavrel::zones
