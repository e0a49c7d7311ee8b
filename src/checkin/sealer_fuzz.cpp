// Fuzz entry point: stored sealed values of any content (as a damaged or
// foreign database could hold them) opened under a fixed key; Open must
// answer a plain text or one of its two errors, and never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/encoding.h"
#include "checkin/errors.h"
#include "checkin/labels.h"
#include "checkin/sealer.h"

using namespace tavrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const checkin::Sealer sealer(base::Bytes(32, 0x5a));
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    sealer.Open(checkin::kLabelMemberExternalID, "grp_family/per_0123456789abcdef", text);
  } catch (const Error& e) {
    if (!e.Is(checkin::kErrNotSealed) && !e.Is(checkin::kErrDamaged)) std::abort();
  }
  return 0;
}
