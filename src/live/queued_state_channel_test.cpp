#include "live/queued_state_channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "live/state_testing.h"

namespace tavrel::live {
namespace {

using testing::BatchMessages;
using testing::Drain;
using testing::RecordingStateSink;

std::string Msg(const std::string& name) { return "{\"m\":\"" + name + "\"}"; }

// A message of exactly n bytes.
std::string Sized(size_t n, char fill = 'x') { return "{\"m\":\"" + std::string(n - 8, fill) + "\"}"; }

class StateChannelTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingStateSink> sink_ = std::make_shared<RecordingStateSink>();
  QueuedStateChannel channel_{sink_, nullptr};
};

TEST_F(StateChannelTest, KeyedStateCoalescesAtThePlaceOfItsFirstValue) {
  channel_.Keyed("cameras", "a", Msg("a1"));
  channel_.Keyed("cameras", "b", Msg("b1"));
  channel_.Keyed("cameras", "a", Msg("a2"));
  channel_.Keyed("slots", "a", Msg("slot-a"));  // same id, other topic: its own key
  EXPECT_EQ(Drain(channel_), (std::vector<std::string>{Msg("a2"), Msg("b1"), Msg("slot-a")}));
}

TEST_F(StateChannelTest, ABatchHoldsRepliesThenKeyedStateThenEventsWithGrowingSeq) {
  channel_.Event(Msg("e1"));
  channel_.Keyed("cameras", "a", Msg("k1"));
  channel_.Reply(Msg("r1"));
  auto first = channel_.Take();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "{\"type\":\"batch\",\"seq\":1,\"messages\":[" + Msg("r1") + "," + Msg("k1") + "," +
                        Msg("e1") + "]}");
  EXPECT_FALSE(channel_.Take());
  channel_.Reply(Msg("r2"));
  auto second = channel_.Take();
  ASSERT_TRUE(second);
  EXPECT_EQ(json::Parse(*second).at("seq"), 2);
}

// What each subscription lets through of one message per topic, and
// replies always.
TEST_F(StateChannelTest, SubscriptionsSelectTopics) {
  struct Case {
    std::optional<std::vector<std::string>> topics;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, {Msg("reply"), Msg("cameras"), Msg("slots"), Msg("event")}},
      {std::vector<std::string>{}, {Msg("reply")}},
      {std::vector<std::string>{"stats", "events"}, {Msg("reply"), Msg("stats"), Msg("event")}},
      {std::vector<std::string>{"slots"}, {Msg("reply"), Msg("slots")}},
  };
  for (const auto& c : cases) {
    QueuedStateChannel channel(sink_, nullptr);
    if (c.topics) channel.Subscribe(*c.topics);
    for (const char* topic : {"cameras", "stats", "slots"}) channel.Keyed(topic, "x", Msg(topic));
    channel.Event(Msg("event"));
    channel.Reply(Msg("reply"));
    EXPECT_EQ(Drain(channel), c.want) << (c.topics ? c.topics->size() : 99);
    EXPECT_EQ(channel.Wants("stats"), c.topics && std::ranges::count(*c.topics, "stats") == 1);
  }
}

TEST_F(StateChannelTest, SubscribingDropsPendingStateAndEventsItLeavesOut) {
  channel_.Keyed("cameras", "a", Msg("cam"));
  channel_.Keyed("cameras", "locks:a", Msg("locks"));
  channel_.Keyed("layouts", "main", Msg("layout"));
  channel_.Event(Msg("event"));
  channel_.Reply(Msg("reply"));
  channel_.Subscribe({"layouts"});
  EXPECT_EQ(Drain(channel_), (std::vector<std::string>{Msg("reply"), Msg("layout")}));
}

TEST_F(StateChannelTest, ThreeHundredEventsKeepTheNewest256AndCountTheRest) {
  for (int i = 0; i < 300; ++i) channel_.Event(Msg(std::to_string(i)));
  auto batch = channel_.Take();
  ASSERT_TRUE(batch);
  auto j = json::Parse(*batch);
  EXPECT_EQ(j.at("dropped"), 44);
  ASSERT_EQ(j.at("messages").size(), 256u);
  EXPECT_EQ(j.at("messages")[0].at("m"), "44");
  EXPECT_EQ(j.at("messages")[255].at("m"), "299");
  channel_.Event(Msg("next"));
  auto next = channel_.Take();
  ASSERT_TRUE(next);
  EXPECT_FALSE(json::Parse(*next).contains("dropped"));
}

TEST_F(StateChannelTest, RepliesBeyond256VanishUncounted) {
  for (int i = 0; i < 300; ++i) channel_.Reply(Msg(std::to_string(i)));
  auto all = Drain(channel_);
  ASSERT_EQ(all.size(), 256u);
  EXPECT_EQ(all.back(), Msg("255"));
}

// Batch sizes: the bytes of each message plus one, at most 49,152, unless a
// message alone is larger; a small later message joins past a large one.
TEST_F(StateChannelTest, BatchesStayWithin48KiBUnlessOneMessageIsLarger) {
  struct Case {
    const char* name;
    size_t reply, keyed, event;  // 0: none
    std::vector<size_t> batches;   // messages per batch
  };
  const Case cases[] = {
      {"large reply alone, then the keyed message", 60000, 100, 0, {1, 1}},
      {"40000 + 9000 fit together", 40000, 9000, 0, {2}},
      {"40000 + 9200 do not", 40000, 9200, 0, {1, 1}},
      {"a small event joins past a keyed message that waits", 40000, 9200, 100, {2, 1}},
  };
  for (const auto& c : cases) {
    QueuedStateChannel channel(sink_, nullptr);
    if (c.reply) channel.Reply(Sized(c.reply, 'r'));
    if (c.keyed) channel.Keyed("cameras", "a", Sized(c.keyed, 'k'));
    if (c.event) channel.Event(Sized(c.event, 'e'));
    std::vector<size_t> got;
    while (auto batch = channel.Take()) got.push_back(BatchMessages(*batch).size());
    EXPECT_EQ(got, c.batches) << c.name;
  }
}

TEST_F(StateChannelTest, AClosedChannelQueuesNothing) {
  channel_.Keyed("cameras", "a", Msg("before"));
  channel_.Close();
  channel_.Keyed("cameras", "b", Msg("k"));
  channel_.Event(Msg("e"));
  channel_.Reply(Msg("r"));
  EXPECT_FALSE(channel_.Take());
  EXPECT_FALSE(channel_.Wants("cameras"));
}

TEST_F(StateChannelTest, NothingIsTakenWhileMoreThan256KiBWait) {
  sink_->buffered = 300 * 1024;
  channel_.Start();
  channel_.Keyed("cameras", "a", Msg("a1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(350));  // three looks at the buffer
  EXPECT_TRUE(sink_->Sent().empty());
  channel_.Keyed("cameras", "a", Msg("a2"));  // still coalesces while it waits
  sink_->buffered = QueuedStateChannel::kMaxBuffered;
  ASSERT_TRUE(sink_->WaitFor(1));
  EXPECT_EQ(BatchMessages(sink_->Sent()[0]), (std::vector<std::string>{Msg("a2")}));
  channel_.Close();
}

TEST_F(StateChannelTest, TheLoopSendsLaterBatchesAndStopsAfterAFailedSend) {
  channel_.Start();
  channel_.Reply(Msg("r1"));
  ASSERT_TRUE(sink_->WaitFor(1));
  channel_.Reply(Msg("r2"));
  ASSERT_TRUE(sink_->WaitFor(2));
  EXPECT_EQ(json::Parse(sink_->Sent()[1]).at("seq"), 2);
  sink_->fail = true;
  channel_.Reply(Msg("r3"));
  ASSERT_TRUE(sink_->WaitFor(3));
  channel_.Reply(Msg("r4"));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(sink_->Sent().size(), 3u);
  channel_.Close();
}

}  // namespace
}  // namespace tavrel::live
