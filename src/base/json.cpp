#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace tavrel::json {
namespace {

std::string Quote(std::string_view what) { return "\"" + std::string(what) + "\""; }

[[noreturn]] void WrongType(const Json& value, std::string_view what, std::string_view want) {
  throw DecodeError("json: cannot read " + std::string(value.type_name()) + " into field " + Quote(what) +
                    " of type " + std::string(want));
}

// nlohmann's own tree builder, refusing nesting past kMaxDepth while it
// parses, so a bomb is refused before any tree is built from it. A parse
// with a callback would do the same at a higher cost: it calls back for
// every value, through a std::function. The parser calls these by name, so
// the builder's other steps are its own. Depth is the number of lists and
// objects around the one that starts.
class BoundedTree : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using json_sax_dom_parser::json_sax_dom_parser;

  bool start_object(size_t n) {
    Enter();
    return json_sax_dom_parser::start_object(n);
  }
  bool end_object() {
    --depth_;
    return json_sax_dom_parser::end_object();
  }
  bool start_array(size_t n) {
    Enter();
    return json_sax_dom_parser::start_array(n);
  }
  bool end_array() {
    --depth_;
    return json_sax_dom_parser::end_array();
  }

 private:
  void Enter() {
    if (depth_++ >= kMaxDepth) throw DecodeError("json: nested deeper than " + std::to_string(kMaxDepth) + " levels");
  }

  size_t depth_ = 0;
};

}  // namespace

Json Parse(std::string_view text) {
  // A raw NUL is never valid JSON, and the parser would take it for the end
  // of input and ignore whatever follows.
  if (text.find('\0') != std::string_view::npos) throw DecodeError("json: invalid character NUL in input");
  try {
    Json out;
    BoundedTree tree(out);
    Json::sax_parse(text.begin(), text.end(), &tree);
    return out;
  } catch (const Json::exception& e) {
    // nlohmann's text names the byte offset; keep it but drop its own prefix.
    std::string detail = e.what();
    if (auto pos = detail.find("] "); pos != std::string::npos) detail.erase(0, pos + 2);
    throw DecodeError("json: " + detail);
  }
}

std::string AsString(const Json& value, std::string_view what) {
  if (!value.is_string()) WrongType(value, what, "string");
  return value.get<std::string>();
}

bool AsBool(const Json& value, std::string_view what) {
  if (!value.is_boolean()) WrongType(value, what, "bool");
  return value.get<bool>();
}

int64_t AsInt64(const Json& value, std::string_view what) {
  if (value.is_number_unsigned()) {
    auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) WrongType(value, what, "int64");
    return static_cast<int64_t>(u);
  }
  if (!value.is_number_integer()) WrongType(value, what, "int64");
  return value.get<int64_t>();
}

uint64_t AsUint64(const Json& value, std::string_view what) {
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  WrongType(value, what, "uint64");
}

double AsDouble(const Json& value, std::string_view what) {
  if (!value.is_number()) WrongType(value, what, "number");
  return value.get<double>();
}

template <>
std::vector<std::string> Convert<std::vector<std::string>>(const Json& v, std::string_view what) {
  if (!v.is_array()) WrongType(v, what, "list of strings");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(AsString(item, what));
  return out;
}

ObjectReader::ObjectReader(Json value) : value_(std::move(value)) {
  if (!value_.is_object()) throw DecodeError("json: expected an object, got " + std::string(value_.type_name()));
}

Json* ObjectReader::Take(std::string_view key) {
  auto it = value_.find(key);
  if (it == value_.end()) return nullptr;
  read_.emplace_back(key);
  return it->is_null() ? nullptr : &*it;
}

std::optional<Json> ObjectReader::Raw(std::string_view key) {
  Json* v = Take(key);
  if (v == nullptr) return std::nullopt;
  return std::move(*v);
}

std::vector<Json> ObjectReader::Items(std::string_view key) {
  std::vector<Json> items;
  auto raw = Raw(key);
  if (!raw) return items;
  if (!raw->is_array()) throw DecodeError("json: \"" + std::string(key) + "\" is not a list");
  for (auto& item : *raw) items.push_back(std::move(item));
  return items;
}

bool ObjectReader::Has(std::string_view key) const {
  auto it = value_.find(key);
  return it != value_.end() && !it->is_null();
}

void ObjectReader::Finish() const {
  for (const auto& [key, unused] : value_.items()) {
    if (std::find(read_.begin(), read_.end(), key) == read_.end()) {
      throw DecodeError("json: unknown field " + Quote(key));
    }
  }
}

std::string FormatFloat32(float value) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, ec == std::errc() ? end : buf);
}

double Float32(float value) {
  if (!std::isfinite(value)) return 0;
  std::string text = FormatFloat32(value);
  double out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

}  // namespace tavrel::json
