// The decoder with the real ffmpeg allocates nothing per picture once its
// buffers and queues have reached their working size.
#include <gtest/gtest.h>

#include <thread>

#include "testkit/alloc_count.h"
#include "vision/decode/decoder.h"
#include "vision/decode/picture_pool_testing.h"
#include "vision/decode/real_streams_testing.h"

namespace tavrel::decode {
namespace {

struct AllocCase {
  std::string codec;
  std::string pix_fmt;
  friend std::ostream& operator<<(std::ostream& os, const AllocCase& c) { return os << c.codec << " " << c.pix_fmt; }
};

class SteadyAllocationsTest : public ::testing::TestWithParam<AllocCase> {};

// 640x360 at 25 fps, an IDR picture every 25 (larger than the pictures
// between): every packet as fast as the decoder takes it, at most 32 ahead
// of the consumer, which hands each picture back, and once falls behind.
TEST_P(SteadyAllocationsTest, NoAllocationPerPicture) {
  const AllocCase& c = GetParam();
  const testing::Stream s = testing::Encode(c.codec, "640x360", 300);
  Config cfg;
  cfg.codec = c.codec;
  cfg.pix_fmt = c.pix_fmt;
  auto d = Decoder::New(cfg);
  d->SetMode(Mode::kPaced, 0);
  d->Start();
  const size_t first = testing::FillPicturePool(*d, s.packets);
  const uint64_t overwrites_before = d->GetStats().frames_overwrite;
  testing::RecyclingConsumer consumer(*d);
  // Two groups more settle the pending queues at their depth for this pace.
  const size_t counted_from = first + 50;
  uint64_t allocs_from = 0;
  constexpr size_t kBehind = 6;
  size_t lost = 0;
  for (size_t i = first; i < s.packets.size(); ++i) {
    consumer.WaitFor(i - first > 32 + lost ? i - first - 32 - lost : 0, std::chrono::seconds(10));
    if (i == counted_from) allocs_from = testkit::TotalAllocs();
    d->Push(s.packets[i]);
    if (i == counted_from + 100) {
      // A consumer that falls behind: the queue overflows while it holds a
      // picture, so every buffer the decoder keeps is in use at once.
      consumer.WaitFor(i + 1 - first, std::chrono::seconds(10));
      consumer.Hold(true);
      for (size_t k = 1; k <= kBehind; ++k) d->Push(s.packets[i + k]);
      i += kBehind;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      consumer.Hold(false);
      lost = kBehind;  // at most: the overwritten pictures never reach the consumer
    }
  }
  consumer.WaitFor(s.packets.size() - first - lost, std::chrono::seconds(10));
  const uint64_t allocs = testkit::TotalAllocs() - allocs_from;
  Stats st = d->GetStats();
  for (int k = 0; k < 100 && st.frames_delivered < s.packets.size(); ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    st = d->GetStats();
  }
  EXPECT_GT(st.frames_overwrite, overwrites_before) << "the consumer fell behind";
  ASSERT_EQ(st.frames_delivered, s.packets.size()) << "every packet made its picture";
  ASSERT_EQ(st.restarts, 0u);
  EXPECT_EQ(allocs, 0u) << "over " << s.packets.size() - counted_from << " pictures";
}

INSTANTIATE_TEST_SUITE_P(Streams, SteadyAllocationsTest,
                         ::testing::Values(AllocCase{"H264", "nv12"}, AllocCase{"H265", "rgb24"}),
                         [](const auto& info) { return info.param.codec + "_" + info.param.pix_fmt; });

}  // namespace
}  // namespace tavrel::decode
