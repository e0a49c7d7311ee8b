// Fuzz entry: any datagram as an SNTP reply to a fixed request.
#include <cstddef>
#include <cstdint>
#include <span>

#include "worker/upkeep/sntp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The origin the seeds echo: bytes 24..31 of a reply equal to this.
  constexpr uint64_t kSent = 0xe8f0a1b200000001ull;
  (void)tavrel::worker::SntpReplyOffset(std::span(data, size), kSent, 1'700'000'000'000'000'000, 1'700'000'000'010'000'000);
  return 0;
}
