// MIoT specification documents and the instance index from outside bytes:
// never a crash, only errors.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "provider/mihome/spec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const mihome::Spec spec = mihome::ParseSpec(text);
    mihome::ParseSpec(mihome::DumpSpec(spec));
    if (auto* s = spec.Service("p2p-stream")) s->Property("talk-mode");
  } catch (const Error&) {
  }
  try {
    mihome::ParseSpecIndex(text);
  } catch (const Error&) {
  }
  mihome::SpecFileName(text);
  return 0;
}
