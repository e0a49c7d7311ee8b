// Fuzz entry point: a camera's session description.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "provider/rtsp/auth.h"
#include "provider/rtsp/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto sdp = tavrel::provider::rtsp::ParseSdp(text);
    for (const auto& m : sdp.medias) (void)tavrel::provider::rtsp::ResolveControl("rtsp://h/s", m.control);
  } catch (const tavrel::Error&) {
  }
  (void)tavrel::provider::rtsp::ParseAuthChallenge(text);
  return 0;
}
