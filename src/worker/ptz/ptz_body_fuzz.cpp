// Fuzz entry: any text as each motor control body and as the stored
// settings, read and checked.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "worker/ptz/ptz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::worker;
  tavrel::json::Json value;
  try {
    value = tavrel::json::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const tavrel::Error&) {
    return 0;
  }
  const auto guarded = [](auto&& read) {
    try {
      read();
    } catch (const tavrel::Error&) {
    }
  };
  int64_t seconds = 0;
  PtzStepBody step;
  PtzMoveBody move;
  std::vector<PtzPresetItem> items;
  guarded([&] { (void)ReadPtzSettings(value, seconds); });
  guarded([&] { (void)ReadPtzStep(value, step); });
  guarded([&] { (void)ReadPtzMove(value, move); });
  guarded([&] { (void)ReadPtzPresets(value, items); });
  guarded([&] { ReadPtzEmpty(value); });
  guarded([&] { (void)EncodePtzSaved(DecodePtzSaved(value)); });
  return 0;
}
