#include "xiaomi/legacy/decrypt.h"

#include <algorithm>

#include "xiaomi/crypto/crypto.h"
#include "xiaomi/legacy/errors.h"

namespace tavrel::xiaomi::legacy {
namespace {

constexpr size_t kKindAt = 8;
constexpr size_t kDataAt = 17;
// Blocks sit at region offsets 32, 192, 352, ...
constexpr uint64_t kFirstBlock = 32;
constexpr uint64_t kBlockStep = 160;
constexpr uint64_t kBlock = 16;

}  // namespace

tutk::Bytes DecodeVideo(std::span<const uint8_t> payload, std::span<const uint8_t> key) {
  static constexpr uint8_t kStartCode[] = {0, 0, 0, 1};
  if (payload.size() >= 4 && std::equal(kStartCode, kStartCode + 4, payload.begin()))
    return tutk::Bytes(payload.begin(), payload.end());
  if (payload.size() < kDataAt) throw Error::Detailed(kErrShortFrame, ": h265 header");
  const uint8_t kind = payload[kKindAt];
  if (kind == 0) return tutk::Bytes(payload.begin(), payload.end());
  if (kind != 1) throw Error(kErrUnsupportedEncryption);

  const auto nonce = payload.first(crypto::kNonceSize);
  // In 64 bits, so a start and length near 2^32 cannot wrap into the data.
  const uint64_t start = tutk::Get32(payload, 9);
  const uint64_t length = tutk::Get32(payload, 13);
  tutk::Bytes data(payload.begin() + kDataAt, payload.end());
  if (start + length > data.size()) throw Error::Detailed(kErrShortFrame, ": encrypted region");
  for (uint64_t at = kFirstBlock; at + kBlock < length; at += kBlockStep) {
    const std::span<uint8_t> block(data.data() + start + at, kBlock);
    const auto plain = crypto::DecodeNonce(block, nonce, key);
    std::copy(plain.begin(), plain.end(), block.begin());
  }
  return data;
}

tutk::Bytes DecryptPayload(std::string_view model, uint8_t codec, std::span<const uint8_t> payload,
                           std::span<const uint8_t> key) {
  if (model == "lumi.camera.gwagl01" && codec == frame_codec::kH265) return DecodeVideo(payload, key);
  if (payload.size() < crypto::kNonceSize) throw Error::Detailed(kErrShortFrame, ": nonce");
  return crypto::DecodeNonce(payload.subspan(crypto::kNonceSize), payload.first(crypto::kNonceSize), key);
}

}  // namespace tavrel::xiaomi::legacy
