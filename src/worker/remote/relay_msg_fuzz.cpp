// Fuzz entry: any text as a relayed notification message, then its signed
// text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "worker/remote/relay_msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const tavrel::worker::RelayMsg m = tavrel::worker::DecodeRelayMsg(text);
    (void)tavrel::worker::RelaySignedText(m.worker_id, "acct", text);
  } catch (const tavrel::Error&) {
  }
  return 0;
}
