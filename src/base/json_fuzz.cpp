// json::Parse over arbitrary text: every input either parses or throws
// json::DecodeError; what parses is no deeper than kMaxDepth and survives a
// copy and a write-and-read round trip unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

namespace {

size_t Depth(const tavrel::json::Json& value) {
  size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& child : value) deepest = std::max(deepest, Depth(child));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Json value;
  try {
    value = Parse(text);
  } catch (const DecodeError&) {
    return 0;
  }
  if (Depth(value) > kMaxDepth) std::abort();
  Json copy = value;
  if (copy != value) std::abort();
  if (Parse(Dump(copy)) != value) std::abort();
  return 0;
}
