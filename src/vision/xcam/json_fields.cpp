#include "vision/xcam/json_fields.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "vision/xcam/time_text.h"

namespace tavrel::xcam {
namespace {

[[noreturn]] void Bad(std::string_view record, std::string_view key, std::string_view why) {
  throw Error("xcam: " + std::string(record) + ": \"" + std::string(key) + "\" " + std::string(why));
}

constexpr const char* kTooLong = "is too long";

}  // namespace

static json::Json ObjectOf(std::string_view record, json::Json value) {
  if (!value.is_object()) throw Error("xcam: " + std::string(record) + ": not an object");
  return value;
}

FieldReader::FieldReader(std::string record, json::Json value)
    : record_(std::move(record)), r_(ObjectOf(record_, std::move(value))) {}

void FieldReader::Fail(std::string_view key, std::string_view why) const { Bad(record_, key, why); }

json::Json FieldReader::Raw(std::string_view key) { return r_.Raw(key).value_or(json::Json()); }

std::string FieldReader::Text(std::string_view key) {
  json::Json v = Raw(key);
  if (v.is_null()) return "";
  if (!v.is_string()) Fail(key, "is not a text");
  std::string s = v.get<std::string>();
  if (s.size() > kMaxText) Fail(key, kTooLong);
  return s;
}

bool FieldReader::Bool(std::string_view key) {
  json::Json v = Raw(key);
  if (v.is_null()) return false;
  if (!v.is_boolean()) Fail(key, "is not a boolean");
  return v.get<bool>();
}

int64_t FieldReader::Int(std::string_view key) {
  json::Json v = Raw(key);
  if (v.is_null()) return 0;
  if (v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
    Fail(key, "is out of range");
  if (!v.is_number_integer()) Fail(key, "is not an integer");
  return v.get<int64_t>();
}

float FieldReader::Float(std::string_view key) {
  json::Json v = Raw(key);
  return v.is_null() ? 0 : FloatOf(v, record_, key);
}

double FieldReader::Double(std::string_view key) {
  json::Json v = Raw(key);
  return v.is_null() ? 0 : DoubleOf(v, record_, key);
}

int64_t FieldReader::Time(std::string_view key) {
  json::Json v = Raw(key);
  if (!v.is_string()) Fail(key, "is not a time");
  auto t = ParseTime(v.get<std::string>());
  if (!t) Fail(key, "is not an RFC 3339 time");
  return *t;
}

std::vector<float> FieldReader::Floats(std::string_view key, std::initializer_list<size_t> sizes) {
  return FloatsOf(Raw(key), record_, key, sizes);
}

void FieldReader::Finish() {
  try {
    r_.Finish();
  } catch (const json::DecodeError& e) {
    throw Error("xcam: " + record_ + ": " + e.what());
  }
}

json::Json ParseRecord(std::string_view record, std::string_view text, size_t max_bytes) {
  if (text.size() > max_bytes) throw Error("xcam: " + std::string(record) + ": too large");
  try {
    return json::Parse(text);
  } catch (const json::DecodeError& e) {
    throw Error("xcam: " + std::string(record) + ": " + e.what());
  }
}

double DoubleOf(const json::Json& v, std::string_view record, std::string_view key) {
  if (!v.is_number()) Bad(record, key, "is not a number");
  double d = v.get<double>();
  if (!std::isfinite(d)) Bad(record, key, "is not finite");
  return d;
}

float FloatOf(const json::Json& v, std::string_view record, std::string_view key) {
  double d = DoubleOf(v, record, key);
  if (std::fabs(d) > std::numeric_limits<float>::max()) Bad(record, key, "is out of range");
  return float(d);
}

std::vector<float> FloatsOf(const json::Json& v, std::string_view record, std::string_view key,
                            std::initializer_list<size_t> sizes) {
  if (v.is_null()) return {};
  if (!v.is_array()) Bad(record, key, "is not a list");
  size_t n = v.size();
  if (!FitsSizes(n, sizes)) Bad(record, key, "has " + std::to_string(n) + " values");
  std::vector<float> out;
  out.reserve(n);
  for (const auto& x : v) out.push_back(FloatOf(x, record, key));
  return out;
}

bool FitsSizes(size_t n, std::initializer_list<size_t> sizes) {
  return n == 0 || (sizes.size() == 0 ? n <= kMaxVector : std::find(sizes.begin(), sizes.end(), n) != sizes.end());
}

json::OrderedJson FloatJson(float v, std::string_view record, std::string_view key) {
  if (!std::isfinite(v)) Bad(record, key, "is not finite");
  return json::Float32(v);
}

json::OrderedJson DoubleJson(double v, std::string_view record, std::string_view key) {
  if (!std::isfinite(v)) Bad(record, key, "is not finite");
  return v;
}

json::OrderedJson FloatsJson(const std::vector<float>& v, std::string_view record, std::string_view key,
                             std::initializer_list<size_t> sizes) {
  if (!FitsSizes(v.size(), sizes)) Bad(record, key, "has " + std::to_string(v.size()) + " values");
  json::OrderedJson out = json::OrderedJson::array();
  for (float x : v) out.push_back(FloatJson(x, record, key));
  return out;
}

json::OrderedJson TextJson(const std::string& v, std::string_view record, std::string_view key) {
  if (v.size() > kMaxText) Bad(record, key, kTooLong);
  return v;
}

}  // namespace tavrel::xcam
