#include "worker/talk/duplex_levels.h"

#include <algorithm>
#include <cmath>

#include "codec/g711.h"

namespace tavrel::worker {
namespace {

constexpr size_t kPiece = 160;            // 20 ms of 8 kHz A-law
constexpr int64_t kSampleNs = 125'000;    // one 8 kHz sample
constexpr double kQuietRms = 16;          // below this the A-law is silence
constexpr double kFullScale = 32768;

}  // namespace

double OpusLevel(size_t bytes) { return bytes > 2 ? 20 * std::log10(double(bytes)) - 80 : kSilenceDb; }

double AlawLevel(std::span<const uint8_t> alaw) {
  if (alaw.empty()) return kSilenceDb;
  double sum = 0;
  for (uint8_t b : alaw) {
    const double s = codec::AlawDecode(b);
    sum += s * s;
  }
  const double rms = std::sqrt(sum / double(alaw.size()));
  return rms < kQuietRms ? kSilenceDb : 20 * std::log10(rms / kFullScale);
}

void PacketFrames(TalkCodec codec, int64_t t, std::span<const uint8_t> payload, std::vector<LevelFrame>& out) {
  out.clear();
  if (codec == TalkCodec::kOpus) {
    out.push_back({t, OpusLevel(payload.size())});
    return;
  }
  if (payload.size() <= kPiece) {
    out.push_back({t, AlawLevel(payload)});
    return;
  }
  const size_t n = payload.size();
  for (size_t begin = 0; begin < n; begin += kPiece) {
    const size_t end = std::min(n, begin + kPiece);
    out.push_back({t - int64_t(n - end) * kSampleNs, AlawLevel(payload.subspan(begin, end - begin))});
  }
}

}  // namespace tavrel::worker
