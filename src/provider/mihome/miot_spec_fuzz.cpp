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
    const provider::mihome::Spec spec = provider::mihome::ParseSpec(text);
    provider::mihome::ParseSpec(provider::mihome::DumpSpec(spec));
    if (auto* s = spec.Service("p2p-stream")) s->Property("talk-mode");
  } catch (const Error&) {
  }
  try {
    provider::mihome::ParseSpecIndex(text);
  } catch (const Error&) {
  }
  provider::mihome::SpecFileName(text);
  return 0;
}
