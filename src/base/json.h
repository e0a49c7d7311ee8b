// Strict JSON decoding and JSON writing helpers.
//
// Decoding is strict the way the system's bodies and files are: the text must
// be one JSON value with nothing after it, objects are read through
// ObjectReader which refuses members the caller did not read, and every value
// must have exactly the expected JSON type. Failures throw json::DecodeError
// with a message in the form "json: ...".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_fwd.h"

namespace tavrel::json {

class DecodeError : public Error {
 public:
  explicit DecodeError(const std::string& message) : Error(message, "json.DecodeError") {}
};

// The deepest nesting of lists and objects Parse accepts: plenty for every
// document the system reads, and shallow enough that the recursive copy,
// compare and dump of the JSON library never exhaust a thread's stack.
inline constexpr size_t kMaxDepth = 64;

// Parses exactly one JSON value; trailing data (other than white space),
// invalid UTF-8, syntax errors and nesting deeper than kMaxDepth throw
// DecodeError.
Json Parse(std::string_view text);

// Typed reads of a single value; a value of another JSON type throws.
// Integers must be JSON integers within range (1.0 and 1e3 are refused).
std::string AsString(const Json& value, std::string_view what);
bool AsBool(const Json& value, std::string_view what);
int64_t AsInt64(const Json& value, std::string_view what);
uint64_t AsUint64(const Json& value, std::string_view what);
double AsDouble(const Json& value, std::string_view what);

// Reads the members of one object and refuses the members it was not asked
// for. Call Finish() after the last read.
//
//   json::ObjectReader r(json::Parse(body));
//   auto name = r.Required<std::string>("name");
//   auto limit = r.Optional<int64_t>("limit");
//   r.Finish();
class ObjectReader {
 public:
  // Throws DecodeError unless value is an object.
  explicit ObjectReader(Json value);

  template <typename T>
  T Required(std::string_view key);
  template <typename T>
  std::optional<T> Optional(std::string_view key);
  // A member read as raw JSON (nested objects, lists); null counts as absent.
  // The member is moved out of the reader, never copied.
  std::optional<Json> Raw(std::string_view key);
  // A list member's items (moved out); none when absent; DecodeError when
  // the member is not a list.
  std::vector<Json> Items(std::string_view key);
  bool Has(std::string_view key) const;
  // Throws DecodeError naming the first member nobody read.
  void Finish() const;

 private:
  Json* Take(std::string_view key);
  Json value_;
  std::vector<std::string> read_;
};

template <typename T>
T Convert(const Json& value, std::string_view what);

template <typename T>
T ObjectReader::Required(std::string_view key) {
  const Json* v = Take(key);
  if (v == nullptr) throw DecodeError("json: missing field \"" + std::string(key) + "\"");
  return Convert<T>(*v, key);
}

template <typename T>
std::optional<T> ObjectReader::Optional(std::string_view key) {
  const Json* v = Take(key);
  if (v == nullptr) return std::nullopt;
  return Convert<T>(*v, key);
}

template <>
inline std::string Convert<std::string>(const Json& v, std::string_view what) {
  return AsString(v, what);
}
template <>
inline bool Convert<bool>(const Json& v, std::string_view what) {
  return AsBool(v, what);
}
template <>
inline int64_t Convert<int64_t>(const Json& v, std::string_view what) {
  return AsInt64(v, what);
}
template <>
inline uint64_t Convert<uint64_t>(const Json& v, std::string_view what) {
  return AsUint64(v, what);
}
template <>
inline double Convert<double>(const Json& v, std::string_view what) {
  return AsDouble(v, what);
}
template <>
inline Json Convert<Json>(const Json& v, std::string_view) {
  return v;
}
template <>
std::vector<std::string> Convert<std::vector<std::string>>(const Json& v, std::string_view what);

// The shortest decimal text that reads back as exactly this float
// ("0.9" for 0.9f, where printing the widened double gives 0.8999999761581421).
std::string FormatFloat32(float value);

// A double whose JSON text is FormatFloat32(value): put float32 fields into a
// Json through this so the writer prints them shortest. Non-finite values,
// which JSON cannot hold, become 0.
double Float32(float value);

// Compact text of a value, the form the system writes everywhere.
std::string Dump(const Json& value);
std::string Dump(const OrderedJson& value);
// The same appended to out, for replies written member by member; AppendText
// writes what Dump(Json(text)) writes, without making that Json.
void AppendDump(std::string& out, const Json& value);
void AppendText(std::string& out, std::string_view text);
// What Dump writes of the value made a Json (each object's keys in order),
// without making that copy of the tree.
void AppendDumpSorted(std::string& out, const OrderedJson& value);

}  // namespace tavrel::json
