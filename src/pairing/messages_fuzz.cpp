// Every pairing message reader over arbitrary bytes: each must either read
// the message or throw tavrel::Error, and a message read must write back and
// read again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pairing/messages.h"

namespace {

template <typename M>
void Try(std::string_view text) {
  try {
    M m = M::Parse(text);
    std::string again = m.ToJson();
    if (M::Parse(again).ToJson() != again) std::abort();
  } catch (const tavrel::Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace tavrel::pairing;
  Try<StartResponse>(text);
  Try<VerifyRequest>(text);
  Try<VerifyResponse>(text);
  Try<Box>(text);
  Try<AppHello>(text);
  Try<WorkerHello>(text);
  return 0;
}
