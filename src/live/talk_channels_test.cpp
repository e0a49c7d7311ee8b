// The talk channels of a session and the callers waiting for them, on an
// injected clock; the sinks of the viewer's audio.
#include "live/talk_channels.h"

#include <gtest/gtest.h>

#include <future>

#include "live/rtc_errors.h"
#include "live/talk_line.h"
#include "live/talk_sinks.h"
#include "live/test_helpers.h"
#include "webrtc/data_channel.h"

namespace tavrel::live {
namespace {

using namespace std::chrono_literals;
using testing::kWaitLimit;

std::shared_ptr<webrtc::DataChannel> Channel(const std::string& id) {
  webrtc::DataChannelOpen open;
  open.label = "talk:" + id;
  return std::make_shared<webrtc::DataChannel>(1, open, std::weak_ptr<webrtc::SctpTransport>());
}

// The sentinel a wait failed with, or "ok".
std::string Outcome(std::future<std::shared_ptr<webrtc::DataChannel>>& f) {
  if (f.wait_for(kWaitLimit) != std::future_status::ready) return "still waiting";
  try {
    f.get();
    return "ok";
  } catch (const Error& e) {
    return e.what();
  }
}

class TalkChannelsTest : public ::testing::Test {
 protected:
  std::future<std::shared_ptr<webrtc::DataChannel>> Wait(const std::string& id) {
    return std::async(std::launch::async, [this, id] { return talk.Wait(id, timers, clock.NowMs() + TalkChannels::kWaitMs); });
  }
  void WaitForWaiters(size_t n) {
    auto end = std::chrono::steady_clock::now() + kWaitLimit;
    while (talk.waiting() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(talk.waiting(), n);
  }

  testing::StepClock clock;
  TimerQueue timers{clock};
  TalkChannels talk;
};

TEST_F(TalkChannelsTest, AdmitsIdsOfOneTo32BytesAndEightChannelsAtOnce) {
  struct Case {
    std::string id;
    bool admitted;
  } cases[] = {{"", false}, {"a", true}, {std::string(32, 'x'), true}, {std::string(33, 'x'), false}};
  for (const auto& c : cases) {
    EXPECT_EQ(talk.Admit(c.id), c.admitted) << c.id.size() << " bytes";
    if (c.admitted) talk.Closed(c.id, nullptr);
  }
  std::vector<std::shared_ptr<webrtc::DataChannel>> open;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(talk.Admit("t" + std::to_string(i)));
  EXPECT_FALSE(talk.Admit("t8")) << "a ninth at once";
  talk.Closed("t0", nullptr);
  EXPECT_TRUE(talk.Admit("t8")) << "room again once one closed";
  talk.End();
  talk.Closed("t1", nullptr);
  EXPECT_FALSE(talk.Admit("t9")) << "nothing after the session ended";
}

TEST_F(TalkChannelsTest, ChannelOpeningLateWakesEveryWaiter) {
  auto first = Wait("a");
  auto second = Wait("a");
  auto other = Wait("b");
  WaitForWaiters(3);
  auto channel = Channel("a");
  ASSERT_TRUE(talk.Admit("a"));
  talk.Opened("a", channel);
  ASSERT_EQ(Outcome(first), "ok");
  ASSERT_EQ(Outcome(second), "ok");
  EXPECT_EQ(talk.waiting(), 1u) << "the waiter of another id stays";

  // Already open: no wait.
  EXPECT_EQ(talk.Wait("a", timers, clock.NowMs() + TalkChannels::kWaitMs), channel);
  talk.End();
  EXPECT_EQ(Outcome(other), std::string(kErrSessionClosed.text));
  EXPECT_EQ(talk.waiting(), 0u) << "the session's end drops its waiters";
}

TEST_F(TalkChannelsTest, WaitFailsAfterThreeSecondsAndLeaves) {
  auto waiting = Wait("a");
  WaitForWaiters(1);
  // The timer thread sleeps for the whole three seconds.
  ASSERT_EQ(clock.WaitSleeps(1), (std::vector<base::Millis>{3000ms}));
  clock.Advance(2999ms);
  EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
  clock.Advance(1ms);
  EXPECT_EQ(Outcome(waiting), std::string(kErrNoTalkLine.text));
  EXPECT_EQ(talk.waiting(), 0u) << "a waiter that timed out is not kept";
}

TEST_F(TalkChannelsTest, LaterChannelOfAnIdReplacesTheEarlier) {
  auto first = Channel("a"), second = Channel("a");
  ASSERT_TRUE(talk.Admit("a"));
  ASSERT_TRUE(talk.Admit("a"));
  talk.Opened("a", first);
  talk.Opened("a", second);
  talk.Closed("a", first.get());  // the replaced one closing later changes nothing
  EXPECT_EQ(talk.Wait("a", timers, clock.NowMs() + TalkChannels::kWaitMs), second);
  talk.Closed("a", second.get());
  auto waiting = Wait("a");
  WaitForWaiters(1);
  talk.End();
  EXPECT_EQ(Outcome(waiting), std::string(kErrSessionClosed.text));
}

TEST(AudioSinksTest, CountsEveryPacketAndDeliversToTheKeysSink) {
  AudioSinks sinks;
  std::vector<size_t> got;
  const std::vector<uint8_t> payload(160, 0xd5);
  webrtc::RtpView packet;
  packet.payload = payload;
  sinks.Deliver("1", packet);  // before a sink: counted, not delivered
  sinks.Set("1", [&](const webrtc::RtpView& p) { got.push_back(p.payload.size()); });
  sinks.Deliver("1", packet);
  sinks.Deliver("2", packet);
  sinks.Set("1", nullptr);
  sinks.Deliver("1", packet);
  EXPECT_EQ(got, (std::vector<size_t>{160}));
  EXPECT_EQ(sinks.Received("1"), 3u);
  EXPECT_EQ(sinks.Received("2"), 1u);
  EXPECT_EQ(sinks.Received("3"), 0u);

  // Counts are kept for a bounded number of keys; sinks still get theirs.
  for (size_t i = 0; i < 2 * AudioSinks::kMaxCountedKeys; ++i) sinks.Deliver("k" + std::to_string(i), packet);
  EXPECT_EQ(sinks.Received("k" + std::to_string(AudioSinks::kMaxCountedKeys - 3)), 1u);
  EXPECT_EQ(sinks.Received("k" + std::to_string(AudioSinks::kMaxCountedKeys)), 0u);
  sinks.Set("late", [&](const webrtc::RtpView& p) { got.push_back(p.payload.size()); });
  sinks.Deliver("late", packet);
  EXPECT_EQ(got.size(), 2u);
  sinks.Clear();
  sinks.Deliver("late", packet);
  EXPECT_EQ(got.size(), 2u) << "no sink after the session ended";
}

}  // namespace
}  // namespace tavrel::live
