// The base64 decoders over arbitrary text: the standard decoders (unpadded,
// in place, and padded) give exactly the bytes, or the refusal, of decoding
// one character at a time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64_testing.h"
#include "base/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::base;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto want = Base64RawDecodeLongWay(text);
  if (Base64RawDecode(text) != want) std::abort();
  if (const auto n = Base64RawDecodedSize(text.size())) {
    Bytes out(*n);
    if (Base64RawDecodeTo(text, out) != want.has_value()) std::abort();
    if (want && out != *want) std::abort();
  }
  if (text.find('=') == std::string_view::npos) {
    std::string padded(text);
    padded.append((4 - text.size() % 4) % 4, '=');
    // A lone character after the last group pads to three '=', which no
    // padded text has.
    if (Base64Decode(padded) != (text.size() % 4 == 1 ? std::nullopt : want)) std::abort();
  }
  return 0;
}
