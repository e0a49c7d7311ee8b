// Fuzz entry point: the list columns' JSON text, as a row that outside input
// wrote may hold it. Text that decodes must encode without error and decode
// again to the same list, and that encoding must be stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/error.h"
#include "store/json_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::store;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<std::vector<std::string>> list;
  try {
    list = DecodeOptList(text, "fuzz");
  } catch (const tavrel::Error&) {
    return 0;  // refused with the store's error: what a bad row must give
  }
  if (!list) {
    if (!text.empty()) std::abort();
    return 0;
  }
  const std::string encoded = EncodeList(*list);
  if (DecodeList(encoded, "fuzz") != *list || EncodeList(DecodeList(encoded, "fuzz")) != encoded) std::abort();
  return 0;
}
