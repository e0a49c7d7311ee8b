// Fuzz entry: any text as the body that starts a talk call, read and
// checked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "worker/talk/talk_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::worker;
  try {
    TalkStartBody body;
    ReadTalkStart(tavrel::json::Parse(std::string_view(reinterpret_cast<const char*>(data), size)), body);
    (void)ValidTalkStart(body);
  } catch (const tavrel::Error&) {
  }
  return 0;
}
