#include "worker/remote/api_frame.h"

#include <cassert>

#include "base/big_endian.h"

namespace tavrel::worker {
namespace {

constexpr uint8_t kVersion = 1;
constexpr uint8_t kLastFlag = 1;
constexpr size_t kMinFrame = 8;  // version, flags, a 1-byte id and the sequence number

}  // namespace

std::optional<ApiFrame> ParseAPIBinary(std::span<const uint8_t> data) {
  if (data.size() < kMinFrame || data.size() > kApiFrameMax) return std::nullopt;
  if (data[0] != kVersion || data[1] > kLastFlag) return std::nullopt;
  const size_t n = data[2];
  if (n == 0 || n > kApiIdMax || data.size() < 7 + n) return std::nullopt;
  ApiFrame f;
  f.id.assign(reinterpret_cast<const char*>(data.data() + 3), n);
  f.seq = base::Get32(data.data() + 3 + n);
  f.last = data[1] == kLastFlag;
  f.body = data.subspan(7 + n);
  return f;
}

void AppendAPIBinary(std::vector<uint8_t>& out, std::string_view id, uint32_t seq, bool last,
                     std::span<const uint8_t> body) {
  assert(!id.empty() && id.size() <= kApiIdMax && 7 + id.size() + body.size() <= kApiFrameMax);
  out.push_back(kVersion);
  out.push_back(last ? kLastFlag : 0);
  out.push_back(static_cast<uint8_t>(id.size()));
  out.insert(out.end(), id.begin(), id.end());
  uint8_t seq_bytes[4];
  base::Put32(seq_bytes, seq);
  out.insert(out.end(), seq_bytes, seq_bytes + 4);
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace tavrel::worker
