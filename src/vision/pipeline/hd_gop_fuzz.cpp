// Runs of HD packets (sizes, key flags, picture sizes, timestamps, gaps),
// wants and releases into a feed on a scripted decoder: the group of
// pictures keeps its bounds after every step, and closing always ends.
//
// Each step is one op byte and one argument byte:
//   op % 8 = 0 key packet (argument: SPS kind and size), 1 reference and
//   2 non-reference packet (argument: size), 3 clock forward by argument
//   x 50 ms, 4 want flipped, 5 released, 6 timestamp jump, 7 packet of
//   another codec.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>

#include "live/timer_queue.h"
#include "vision/pipeline/hd_feed_testing.h"

namespace {

using namespace tavrel::vision::pipeline;

// Sizes around the bounds; buffers are made once per size and shared.
std::shared_ptr<const tavrel::base::Bytes> Sized(bool reference, uint8_t arg) {
  static const size_t kSizes[] = {8, 100, 1500, 65536, 1 << 20, (4 << 20) - 1, 4 << 20, 8 << 20};
  static std::map<std::pair<bool, size_t>, std::shared_ptr<const tavrel::base::Bytes>> made;
  const size_t n = kSizes[arg % 8];
  auto& slot = made[{reference, n}];
  if (!slot) slot = hdtest::Delta("H264", reference, n);
  return slot;
}

std::shared_ptr<const tavrel::base::Bytes> KeyOf(uint8_t arg) {
  struct Kind {
    const char* codec;
    int64_t w, h;
    size_t pad;
  };
  static const Kind kKinds[] = {{"H264", 64, 48, 16},       {"H264", 1921, 1080, 16}, {"H264", 4098, 2160, 16},
                                {"H264", 0, 0, 16},         {"H265", 64, 48, 16},     {"H264", 64, 48, 1 << 20},
                                {"H264", 128, 72, 8 << 20}, {"H265", 4096, 2160, 16}};
  static std::map<uint8_t, std::shared_ptr<const tavrel::base::Bytes>> made;
  auto& slot = made[arg % 8];
  const Kind& k = kKinds[arg % 8];
  if (!slot) slot = hdtest::Key(k.codec, k.w, k.h, k.pad);
  return slot;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrel::base::FakeClock clock;
  tavrel::live::TimerQueue timers(clock);
  auto feed = HDFeed::New(HDFeedContext{
      .camera = "fuzz",
      .clock = &clock,
      .timers = &timers,
      .decoders = [](tavrel::decode::Config c) { return std::make_shared<hdtest::FakeHD>(std::move(c)); },
  });
  uint32_t ts = 0;
  bool wanted = false;
  for (size_t i = 0; i + 1 < size; i += 2) {
    const uint8_t op = data[i], arg = data[i + 1];
    switch (op % 8) {
      case 0: feed->Push(arg & 0x80 ? "H265" : "H264", KeyOf(arg), ts += 3000, true); break;
      case 1: feed->Push("H264", Sized(true, arg), ts += 3000, false); break;
      case 2: feed->Push("H264", Sized(false, arg), ts += 3000, false); break;
      case 3: clock.Advance(std::chrono::milliseconds(int64_t(arg) * 50)); break;
      case 4: feed->SetWanted(wanted = !wanted, 0); break;
      case 5: feed->Released(); break;
      case 6: ts += uint32_t(arg) << 24; break;
      case 7: feed->Push("VP8", Sized(true, arg), ts += 3000, arg & 1); break;
    }
    if (!HDFeedTesting::GroupHolds(*feed)) std::abort();
  }
  feed->Close();
  if (HDFeedTesting::Group(*feed).first != 0) std::abort();
  return 0;
}
