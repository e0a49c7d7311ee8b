// A stand-in library that offers no API table at the level the hub needs,
// as an ONNX Runtime older than that level would.
#include <cstdint>

namespace {
struct Base {
  const void* (*get_api)(uint32_t);
  const char* (*get_version)();
};
const void* NoApi(uint32_t) { return nullptr; }
const char* Version() { return "1.2.3"; }
const Base kBase{NoApi, Version};
}  // namespace

extern "C" __attribute__((visibility("default"))) const Base* OrtGetApiBase() { return &kBase; }
