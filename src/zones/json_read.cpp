#include "zones/json_read.h"

#include <string>

namespace tavrel::zones {

const json::Json* Member(const json::Json& object, std::string_view key) {
  if (!object.is_object())
    throw json::DecodeError("json: cannot read " + std::string(object.type_name()) + " as an object");
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

std::vector<int64_t> IntList(const json::Json& value, std::string_view what) {
  return ListOf<int64_t>(value, what, [&](const json::Json& v) { return json::AsInt64(v, what); });
}

}  // namespace tavrel::zones
