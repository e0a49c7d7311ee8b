#include "live/mosaic_feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "live/mosaic_hub.h"

namespace tavrel::live {
namespace {

using namespace std::chrono_literals;

TEST(CellFeedTest, StatesAsReported) {
  base::FakeClock clock;
  CellFeed feed("owner|a|64x64", "a", 64, 64);
  EXPECT_EQ(feed.Latest(clock.NowMs()).state, "starting");
  feed.SetState("offline", "camera_offline");
  EXPECT_EQ(feed.Latest(clock.NowMs()).state, "offline");
  EXPECT_EQ(feed.Latest(clock.NowMs()).code, "camera_offline");
  feed.Put(std::make_shared<MosaicPic>(MosaicPic{2, 2}), clock.NowMs());
  auto v = feed.Latest(clock.NowMs());
  EXPECT_EQ(v.state, "live");
  EXPECT_EQ(v.seq, 1u);
  EXPECT_EQ(v.code, "");
  clock.Advance(3000ms);
  EXPECT_EQ(feed.Latest(clock.NowMs()).state, "live");  // exactly 3 s still live
  clock.Advance(1ms);
  EXPECT_EQ(feed.Latest(clock.NowMs()).state, "stalled");
  feed.SetState("offline", "camera_offline");
  v = feed.Latest(clock.NowMs());
  EXPECT_EQ(v.state, "stalled");  // a picture is held
  EXPECT_TRUE(v.pic);
  feed.Put(std::make_shared<MosaicPic>(MosaicPic{2, 2}), clock.NowMs());
  EXPECT_EQ(feed.Latest(clock.NowMs()).state, "live");
  EXPECT_EQ(feed.Latest(clock.NowMs()).seq, 2u);
}

TEST(CellFeedTest, CoverSizes) {
  const struct {
    int64_t pw, ph, w, h, ow, oh;
  } cases[] = {
      {640, 360, 320, 240, 428, 240},    {1280, 720, 400, 300, 534, 300}, {1920, 1080, 640, 360, 640, 360},
      {4096, 16, 960, 540, 138240, 540},  // refused by the decoder, never a wrapped int
      {640, 480, 320, 240, 320, 240},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CoverSize(c.pw, c.ph, c.w, c.h), std::make_pair(c.ow, c.oh)) << c.pw << "x" << c.ph;
  }
}

TEST(MosaicHubTest, SharesFeedsByLabelCameraAndSize) {
  std::atomic<int> started{0};
  MosaicHub hub(base::SystemClock(), [&](const std::shared_ptr<CellFeed>& feed, const StreamSource&) {
    ++started;
    while (!feed->stop_token().stop_requested()) std::this_thread::sleep_for(1ms);
  });
  const StreamSource none = [](std::string_view, std::string_view) -> std::shared_ptr<Stream> { return nullptr; };
  auto a = hub.Acquire("owner", "cam1", 640, 360, none);
  auto b = hub.Acquire("owner", "cam1", 640, 360, none);
  EXPECT_EQ(a, b);
  EXPECT_EQ(hub.refs("owner|cam1|640x360"), 2);
  auto c = hub.Acquire("owner", "cam1", 320, 240, none);
  auto d = hub.Acquire("viewer:s1", "cam1", 640, 360, none);
  EXPECT_NE(a, c);
  EXPECT_NE(a, d);  // a viewer's cell never rides on the owner's session
  EXPECT_EQ(hub.feeds(), 3u);
  hub.Release(a);
  EXPECT_FALSE(a->stop_token().stop_requested());
  hub.Release(b);
  EXPECT_TRUE(a->stop_token().stop_requested());
  EXPECT_EQ(hub.feeds(), 2u);
  auto again = hub.Acquire("owner", "cam1", 640, 360, none);
  EXPECT_NE(again, a);
  EXPECT_EQ(again->Latest(0).state, "starting");
  for (auto& f : {c, d, again}) hub.Release(f);
  EXPECT_EQ(hub.feeds(), 0u);
}

}  // namespace
}  // namespace tavrel::live
