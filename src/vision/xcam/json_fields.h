// Reading and writing the package's JSON members: float lists of bounded
// length, finite numbers, times and short texts. Readers throw tavrel::Error
// ("xcam: <record>: ...") on anything outside what the writers make; writers
// throw the same on a value JSON cannot hold, so no NaN is ever stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tavrel::xcam {

// Longest text field (ids, camera ids, words) a reader takes.
inline constexpr size_t kMaxText = 256;
// Longest float list anywhere in the package's records: the 768-value deep
// vector with room to spare, far below what would exhaust memory.
inline constexpr size_t kMaxVector = 4096;

class FieldReader {
 public:
  // record names the record in errors ("track", "model"); throws unless
  // value is an object.
  FieldReader(std::string record, json::Json value);

  // Missing (or null, where a list or map may be) reads as the zero value.
  std::string Text(std::string_view key);
  bool Bool(std::string_view key);
  int64_t Int(std::string_view key);
  float Float(std::string_view key);
  double Double(std::string_view key);
  int64_t Time(std::string_view key);  // required: missing is an error
  // A list of finite 32-bit floats; its length must be 0 or one of sizes,
  // or at most kMaxVector when sizes is empty.
  std::vector<float> Floats(std::string_view key, std::initializer_list<size_t> sizes = {});
  // A list or object member as raw JSON; null when missing or null.
  json::Json Raw(std::string_view key);
  // Refuses members nobody read.
  void Finish();

  [[noreturn]] void Fail(std::string_view key, std::string_view why) const;

 private:
  std::string record_;
  json::ObjectReader r_;
};

// Parses one strict JSON text (bounded depth) of at most max_bytes, with
// errors worded "xcam: <record>: ...".
json::Json ParseRecord(std::string_view record, std::string_view text, size_t max_bytes);

// Throws unless v is a finite number that fits a float.
float FloatOf(const json::Json& v, std::string_view record, std::string_view key);
// Throws unless v is a finite number.
double DoubleOf(const json::Json& v, std::string_view record, std::string_view key);
// The list of floats in v (null reads empty), checked as FieldReader::Floats.
std::vector<float> FloatsOf(const json::Json& v, std::string_view record, std::string_view key,
                            std::initializer_list<size_t> sizes = {});

// Whether a list of n values has a length the readers take: 0, one of
// sizes, or at most kMaxVector when sizes is empty.
bool FitsSizes(size_t n, std::initializer_list<size_t> sizes);

// Writer side, refusing (throwing) what the readers refuse: the JSON value
// of a float (shortest text that reads back as it), of a list of them (its
// length checked as FieldReader::Floats), of a text (at most kMaxText
// bytes).
json::OrderedJson FloatJson(float v, std::string_view record, std::string_view key);
json::OrderedJson DoubleJson(double v, std::string_view record, std::string_view key);
json::OrderedJson FloatsJson(const std::vector<float>& v, std::string_view record, std::string_view key,
                             std::initializer_list<size_t> sizes = {});
json::OrderedJson TextJson(const std::string& v, std::string_view record, std::string_view key);

}  // namespace tavrel::xcam
