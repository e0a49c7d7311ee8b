#include "provider/mihome/fields.h"

namespace tavrel::provider::mihome {
namespace {

// The member, or null when absent or null; refused unless `ok` holds.
const json::Json* Member(const json::Json& obj, std::string_view key, bool (json::Json::*ok)() const noexcept,
                         std::string_view what) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  if (!((*it).*ok)()) throw json::DecodeError("mihome: " + std::string(key) + " is not " + std::string(what));
  return &*it;
}

}  // namespace

json::Json ParseObject(std::string_view text, std::string_view what) {
  json::Json doc = json::Parse(text);
  if (!doc.is_object()) throw json::DecodeError("mihome: " + std::string(what) + " is not a JSON object");
  return doc;
}

std::string OptText(const json::Json& obj, std::string_view key) {
  const json::Json* v = Member(obj, key, &json::Json::is_string, "text");
  return v ? v->get<std::string>() : "";
}

int64_t OptInt(const json::Json& obj, std::string_view key) {
  const json::Json* v = Member(obj, key, &json::Json::is_number_integer, "an integer");
  return v ? v->get<int64_t>() : 0;
}

bool OptFlag(const json::Json& obj, std::string_view key) {
  const json::Json* v = Member(obj, key, &json::Json::is_boolean, "true or false");
  return v ? v->get<bool>() : false;
}

const json::Json& OptList(const json::Json& obj, std::string_view key) {
  static const json::Json kEmpty = json::Json::array();
  const json::Json* v = Member(obj, key, &json::Json::is_array, "a list");
  return v ? *v : kEmpty;
}

const json::Json& AsObject(const json::Json& v) {
  if (!v.is_object()) throw json::DecodeError("mihome: a list entry is not an object");
  return v;
}

}  // namespace tavrel::provider::mihome
