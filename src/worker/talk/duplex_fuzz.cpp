// Fuzz entry: a talk call's duplex handling fed records of (side, time,
// payload). The first byte picks the codec (even: A-law, odd: Opus); each
// record is one side byte (even: the viewer, bit 1: muted; odd: the
// camera), a signed 64-bit little-endian elapsed time in ns, a 16-bit
// little-endian length and that many payload bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "worker/talk/duplex_call.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::worker;
  if (size == 0) return 0;
  DuplexCall call(data[0] % 2 == 0 ? TalkCodec::kPcma : TalkCodec::kOpus, std::nullopt, [](const DuplexInfo&) {});
  std::span<const uint8_t> in(data + 1, size - 1);
  tavrel::base::Bytes scaled;
  while (in.size() >= 11) {
    const uint8_t side = in[0];
    uint64_t t = 0;
    for (int i = 0; i < 8; ++i) t |= uint64_t(in[1 + i]) << (8 * i);
    const size_t len = std::min<size_t>(in.size() - 11, size_t(in[9]) | size_t(in[10]) << 8);
    const auto payload = in.subspan(11, len);
    if (side % 2 == 0) {
      call.FromCaller(int64_t(t), payload, (side & 2) != 0);
    } else {
      call.FromCamera(int64_t(t), payload, scaled);
    }
    in = in.subspan(11 + len);
  }
  (void)call.Info();
  return 0;
}
