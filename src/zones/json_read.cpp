#include "zones/json_read.h"

#include <string>

namespace tavrel::zones {

std::vector<int64_t> IntList(const json::Json& value, std::string_view what) {
  return ListOf<int64_t>(value, what, [&](const json::Json& v) { return json::AsInt64(v, what); });
}

}  // namespace tavrel::zones
