// Which mosaic a viewer joins: the switch and the encoder probe, sharing
// among owners, re-keying a lone viewer's mosaic, the four places and the
// one kept for the owner.
#include <gtest/gtest.h>

#include <cstdlib>

#include "live/mosaic.h"
#include "live/mosaic_testing.h"

namespace tavrel::live {
namespace {

using namespace std::chrono_literals;

template <class F>
bool WaitFor(F done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(1ms);
  return done();
}

MosaicPlan Plan(const std::string& did) { return PlanMosaic(0, 0, {{did, {}, {}, 320, 180}}); }

class MosaicJoinTest : public ::testing::Test {
 protected:
  MosaicJoinTest()
      : hub(clock, testing::IdleFeeds(),
            {[] { return std::string("/usr/bin/ffmpeg"); },
             [this](const std::string&) {
               std::lock_guard lock(mu);
               return encoder;
             },
             enc.Start()}) {}
  ~MosaicJoinTest() override { unsetenv("TAVREL_MOSAIC"); }

  std::shared_ptr<MosaicSub> Sub(const std::string& share) {
    return std::make_shared<MosaicSub>(session, "1", nullptr, share, 0, timers, clock);
  }
  std::string Thrown(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  base::FakeClock clock;
  TimerQueue timers{clock};
  testing::FakeEncoder enc;
  std::mutex mu;
  std::string encoder = "libx264";
  MosaicHub hub;
  std::shared_ptr<testing::FakeMosaicSession> session = std::make_shared<testing::FakeMosaicSession>();
};

TEST_F(MosaicJoinTest, OnlyTheValueZeroSwitchesTheMosaicOff) {
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {"0", ""}, {"00", "libx264"}, {"off", "libx264"}, {"", "libx264"}, {std::nullopt, "libx264"}};
  for (const auto& [value, want] : cases) {
    SCOPED_TRACE(value.value_or("unset"));
    if (value) {
      setenv("TAVREL_MOSAIC", value->c_str(), 1);
    } else {
      unsetenv("TAVREL_MOSAIC");
    }
    EXPECT_EQ(hub.Encoder(), want);
  }
  setenv("TAVREL_MOSAIC", "0", 1);
  EXPECT_EQ(Thrown([&] { hub.Join(Sub("owner"), Plan("a"), {}); }), "tavrel: no H.264 encoder");
}

TEST_F(MosaicJoinTest, AJoinBeforeTheProbeEndsFailsThenSucceeds) {
  {
    std::lock_guard lock(mu);
    encoder = "";  // the probe still runs
  }
  auto sub = Sub("owner");
  EXPECT_EQ(Thrown([&] { hub.Join(sub, Plan("a"), {}); }), "tavrel: no H.264 encoder");
  EXPECT_EQ(sub->mosaic(), nullptr);
  {
    std::lock_guard lock(mu);
    encoder = "libx264";
  }
  EXPECT_EQ(Thrown([&] { hub.Join(sub, Plan("a"), {}); }), "");
  EXPECT_NE(sub->mosaic(), nullptr);
  hub.Leave(sub);
}

TEST_F(MosaicJoinTest, OwnersShareAMosaicAndSharedViewersDoNot) {
  auto a = Sub("owner"), b = Sub("owner"), v = Sub("viewer:rtc_1");
  for (auto& s : {a, b, v}) hub.Join(s, Plan("cam"), {});
  EXPECT_EQ(a->mosaic(), b->mosaic());
  EXPECT_NE(a->mosaic(), v->mosaic());
  EXPECT_EQ(hub.MosaicKeys(),
            (std::vector<std::string>{"owner#320x180|cam:0,0,320,180", "viewer:rtc_1#320x180|cam:0,0,320,180"}));
  // Their feeds are apart too: a viewer's cell is fed through its own source.
  EXPECT_EQ(hub.refs(FeedKey("owner", "cam", 320, 180)), 1);
  EXPECT_EQ(hub.refs(FeedKey("viewer:rtc_1", "cam", 320, 180)), 1);
  // Asking again for the plan shown only republishes (once the first tick,
  // which publishes, is behind: the fake clock stands still after it).
  for (auto& s : {a, v}) ASSERT_TRUE(WaitFor([&] { return s->mosaic()->figures().current_pid != 0; }));
  std::this_thread::sleep_for(20ms);
  const size_t before = session->messages().size();
  hub.Join(a, Plan("cam"), {});
  EXPECT_EQ(session->messages().size(), before + 2);  // to a and b, nothing else changed
  EXPECT_EQ(hub.MosaicKeys().size(), 2u);
  // A viewer that shared its mosaic moves; the others keep theirs.
  auto shared = a->mosaic();
  hub.Join(a, Plan("other"), {});
  EXPECT_NE(a->mosaic(), shared);
  EXPECT_EQ(b->mosaic(), shared);
  for (auto& s : {a, b, v}) hub.Leave(s);
  EXPECT_TRUE(hub.MosaicKeys().empty());
  EXPECT_EQ(hub.feeds(), 0u);
}

TEST_F(MosaicJoinTest, ALoneViewerChangingItsPlanKeepsItsMosaicAndEncoder) {
  auto sub = Sub("owner");
  hub.Join(sub, Plan("a"), {});
  auto m = sub->mosaic();
  ASSERT_TRUE(WaitFor([&] { return m->figures().current_pid != 0; }));  // its thread ticked once
  const int pid = m->figures().current_pid;
  hub.Join(sub, Plan("b"), {});
  EXPECT_EQ(sub->mosaic(), m);
  EXPECT_EQ(hub.MosaicKeys(), (std::vector<std::string>{"owner#320x180|b:0,0,320,180"}));
  EXPECT_EQ(m->figures().current_pid, pid);
  EXPECT_EQ(enc.started(), 1u);
  hub.Leave(sub);
  EXPECT_TRUE(enc.at(0)->killed());
}

TEST_F(MosaicJoinTest, FourMosaicsAtMostAndTheLastPlaceIsTheOwners) {
  std::vector<std::shared_ptr<MosaicSub>> subs;
  for (int i = 0; i < 3; ++i) {
    subs.push_back(Sub("viewer:rtc_" + std::to_string(i)));
    hub.Join(subs.back(), Plan("cam"), {});
  }
  auto guest = Sub("viewer:rtc_9");
  EXPECT_EQ(Thrown([&] { hub.Join(guest, Plan("cam"), {}); }), "tavrel: too many mosaics");
  auto owner = Sub("owner");
  hub.Join(owner, Plan("cam"), {});
  // Four run: a fifth key fails and leaves the viewer where it was.
  auto other = Sub("owner");
  hub.Join(other, Plan("cam"), {});  // shares the owner's
  EXPECT_EQ(Thrown([&] { hub.Join(other, Plan("fifth"), {}); }), "tavrel: too many mosaics");
  EXPECT_EQ(other->mosaic(), owner->mosaic());
  EXPECT_EQ(Thrown([&] { hub.Join(Sub("owner"), Plan("fifth"), {}); }), "tavrel: too many mosaics");
  EXPECT_EQ(hub.MosaicKeys().size(), 4u);
  for (auto& s : subs) hub.Leave(s);
  hub.Leave(owner);
  hub.Leave(other);
  EXPECT_TRUE(hub.MosaicKeys().empty());
}

}  // namespace
}  // namespace tavrel::live
