// Fuzz entry point: what an RTSP server sends over the connection.
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "provider/rtsp/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  try {
    while (!in.empty()) {
      auto item = tavrel::provider::rtsp::ParseItem(in);
      if (item.kind == tavrel::provider::rtsp::Item::kNone) break;
      if (item.kind == tavrel::provider::rtsp::Item::kMessage) (void)item.message.CSeq();
      in = in.subspan(item.consumed);
    }
  } catch (const tavrel::Error&) {
  }
  return 0;
}
