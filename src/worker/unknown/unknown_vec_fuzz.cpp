// Fuzz entry point: stored embedding text of any content (a damaged or
// foreign database) opened with the unknown-face label and decoded, as a
// load does; the decoder is also fed the bytes unsealed. A vector that
// decodes must encode and decode back to the same bits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "checkin/labels.h"
#include "checkin/sealer.h"
#include "worker/unknown/unknown_vec.h"

using namespace tavrel;

namespace {

void CheckRoundTrip(std::string_view text) {
  auto vec = worker::DecodeVec(text);
  if (!vec) return;
  auto again = worker::DecodeVec(worker::EncodeVec(*vec));
  if (!again || again->size() != vec->size() || std::memcmp(again->data(), vec->data(), vec->size() * 4) != 0) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint8_t kKey[32] = {7};
  static const checkin::Sealer sealer(kKey);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckRoundTrip(text);
  std::string plain;
  try {
    plain = sealer.Open(checkin::kLabelUnknownEmbedding, "evt_0000000000000001", text);
  } catch (const std::exception&) {
    return 0;  // refused like a wrong key: the face stays out
  }
  CheckRoundTrip(plain);
  return 0;
}
