// Fuzz entry: any bytes as the self-test's query, and as the identity
// record of a stored event that recognised the person.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "camid/camid.h"
#include "store/events.h"
#include "worker/people/selftest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto q = worker::ParseSelfTestQuery(text)) {
    // Only a normalised camera and a positive time come through.
    if (q->since_ms <= 0 || camid::Normalize(q->did) != std::make_pair(q->did, true)) __builtin_trap();
  }
  store::Event e{.id = "evt_0000000000000001", .kind = "person", .start_ms = 1, .end_ms = 2};
  e.person_id = "per_0000000000000001";
  e.identity = std::string(text);
  const json::Json reply = worker::SelfTestReply({e}, e.person_id, 1, 3);
  if (reply.value("state", "") != "recognized") __builtin_trap();
  if (reply.contains("by") && !reply["by"].is_string()) __builtin_trap();
  return 0;
}
