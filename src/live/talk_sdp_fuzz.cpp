// Talk offers come from the viewer: read any bytes without a fault, and a
// section found always begins "m=" inside the text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "live/talk_sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The first line names the mid to look for.
  const size_t eol = text.find('\n');
  std::string_view mid = text.substr(0, eol == std::string_view::npos ? 0 : eol);
  std::string_view sdp = eol == std::string_view::npos ? text : text.substr(eol + 1);
  if (auto section = tavrel::live::SdpSection(sdp, mid)) {
    if (!section->starts_with("m=") || section->data() < sdp.data() ||
        section->data() + section->size() > sdp.data() + sdp.size()) {
      std::abort();
    }
  }
  tavrel::live::TalkLineUsable(sdp, mid, "opus");
  tavrel::live::TalkLineUsable(sdp, mid, "pcma");
  return 0;
}
