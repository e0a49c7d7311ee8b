// Mi Home cloud answers from outside bytes: the decryption of a reply and
// every answer the provider reads. Never a crash, only errors.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "provider/mihome/api.h"
#include "xiaomi/cloud.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const uint8_t key[32] = {7};
  auto guard = [](auto&& f) {
    try {
      f();
    } catch (const Error&) {
    }
  };
  guard([&] { xiaomi::DecodeCloudReply(text, key); });
  guard([&] { provider::mihome::ParseDevicePage(text, "cn"); });
  guard([&] { provider::mihome::ParseVendor(text); });
  guard([&] { provider::mihome::ParseDevicePass(text); });
  guard([&] { provider::mihome::ParseProps(text); });
  return 0;
}
