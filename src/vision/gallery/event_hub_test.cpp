#include "vision/gallery/event_hub.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "vision/gallery/gallery_testing.h"

namespace tavrel::gallery {
namespace {

using Recv = Subscription::Recv;
constexpr auto kWait = std::chrono::seconds(5);

Event Progress(int64_t done) { return Event{.type = "progress", .done = done, .total = 10, .step = "embed"}; }
Event SampleEvent(const std::string& id) { return Event{.type = "sample", .sample_id = id, .status = "accepted"}; }
Event Done(const std::string& state = "completed") {
  auto job = std::make_shared<Job>();
  job->id = "job_1";
  job->state = state;
  return Event{.type = "done", .job = job};
}

// Everything the subscription yields until its end (or a stall).
std::vector<std::string> Drain(Subscription& sub) {
  std::vector<std::string> out;
  Event e;
  for (;;) {
    Recv r = sub.Next(e, kWait);
    if (r == Recv::kTimeout) {
      out.push_back("timeout");
      return out;
    }
    if (r == Recv::kEnd) return out;
    out.push_back(e.type + (e.type == "progress" ? std::to_string(e.done) : e.sample_id));
  }
}

TEST(EventHub, LateSubscribersGetTheHistoryFirst) {
  EventHub hub;
  hub.Open("job_1");
  hub.Publish("job_1", Progress(1));
  hub.Publish("job_1", SampleEvent("smp_a"));
  hub.Publish("job_1", Progress(2));
  auto sub = hub.Subscribe("job_1");
  ASSERT_TRUE(sub);
  Event e;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sub->Next(e, kWait), Recv::kEvent);
  EXPECT_EQ(e.done, 2);
  hub.Publish("job_1", Progress(3));
  hub.Publish("job_1", Done());
  EXPECT_EQ(Drain(*sub), (std::vector<std::string>{"progress3", "done"}));
  EXPECT_EQ(sub->Next(e, kWait), Recv::kEnd);
  EXPECT_FALSE(hub.Subscribe("job_1")) << "done ends the topic";
}

TEST(EventHub, TwoSubscribersAndStoppingOne) {
  EventHub hub;
  hub.Open("job_1");
  auto a = hub.Subscribe("job_1");
  auto b = hub.Subscribe("job_1");
  hub.Publish("job_1", SampleEvent("smp_a"));
  Event e;
  ASSERT_EQ(a->Next(e, kWait), Recv::kEvent);
  a->Stop();
  EXPECT_EQ(a->Next(e, kWait), Recv::kEnd);
  hub.Publish("job_1", SampleEvent("smp_b"));
  hub.Publish("job_1", Done());
  EXPECT_EQ(Drain(*b), (std::vector<std::string>{"samplesmp_a", "samplesmp_b", "done"}));
}

TEST(EventHub, EventsWithoutTopicAreDiscarded) {
  EventHub hub;
  hub.Publish("job_1", Progress(1));
  EXPECT_FALSE(hub.Subscribe("job_1"));
  hub.Open("job_1");
  hub.Drop("job_1");
  EXPECT_FALSE(hub.Subscribe("job_1"));
}

TEST(EventHub, CloseEndsReadersThatStoppedReadingAndWakesWaiters) {
  EventHub hub;
  hub.Open("job_1");
  auto idle = hub.Subscribe("job_1");
  auto waiting = hub.Subscribe("job_1");
  for (int i = 0; i < 3; ++i) hub.Publish("job_1", SampleEvent("smp_" + std::to_string(i)));
  Event e;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(waiting->Next(e, kWait), Recv::kEvent);
  std::jthread reader([&] { EXPECT_EQ(waiting->Next(e, kWait), Recv::kEnd); });
  hub.Close();
  reader.join();
  EXPECT_EQ(idle->Next(e, kWait), Recv::kEnd) << "pending events dropped at close";
  hub.Open("job_2");
  EXPECT_FALSE(hub.Subscribe("job_2"));
  EXPECT_FALSE(hub.Deliver({Done()}));
}

// A reader that never reads holds at most kMaxEvents events; past that the
// oldest progress goes first, samples and done are kept.
TEST(EventHub, PendingListsAndHistoryAreBounded) {
  EventHub hub;
  hub.Open("job_1");
  auto sub = hub.Subscribe("job_1");
  for (int i = 0; i < 5000; ++i) hub.Publish("job_1", Progress(i));
  hub.Publish("job_1", SampleEvent("smp_a"));
  hub.Publish("job_1", Progress(5000));
  auto late = hub.Subscribe("job_1");
  for (int i = 0; i < 3 * static_cast<int>(kMaxEvents); ++i) hub.Publish("job_1", SampleEvent("x"));
  hub.Publish("job_1", Done());
  for (Subscription* s : {&*sub, &*late}) {
    auto got = Drain(*s);
    EXPECT_EQ(got.size(), kMaxEvents);
    EXPECT_EQ(got.back(), "done");
  }
  // The dropping itself: the oldest progress events make room.
  EventHub h;
  h.Open("j");
  auto s = h.Subscribe("j");
  for (int i = 0; i < 5000; ++i) h.Publish("j", Progress(i));
  h.Publish("j", SampleEvent("smp_a"));
  h.Publish("j", Progress(5000));
  h.Publish("j", Done());
  const auto got = Drain(*s);
  ASSERT_EQ(got.size(), kMaxEvents);
  EXPECT_EQ(got.front(), "progress" + std::to_string(5000 - (kMaxEvents - 3)));
  EXPECT_EQ(std::vector<std::string>(got.end() - 4, got.end()),
            (std::vector<std::string>{"progress4999", "samplesmp_a", "progress5000", "done"}));
}

// Below the bound nothing is merged: progress steps in a row all arrive,
// to a reader that is behind and to a late subscriber alike.
TEST(EventHub, EveryEventBelowTheBoundArrives) {
  EventHub hub;
  hub.Open("job_1");
  auto early = hub.Subscribe("job_1");
  for (int i = 1; i <= 3; ++i) hub.Publish("job_1", Progress(i));
  auto late = hub.Subscribe("job_1");
  hub.Publish("job_1", Done());
  for (Subscription* s : {&*early, &*late}) {
    EXPECT_EQ(Drain(*s), (std::vector<std::string>{"progress1", "progress2", "progress3", "done"}));
  }
}

TEST(EventHub, EventJson) {
  nlohmann::json p = Progress(3);
  EXPECT_EQ(p.dump(), R"({"done":3,"step":"embed","total":10})");
  nlohmann::json s = SampleEvent("smp_a");
  EXPECT_EQ(s.dump(), R"({"done":0,"id":"smp_a","status":"accepted","total":0})");
}

class SubscribeTest : public ::testing::Test, public GalleryTest {
 protected:
  SubscribeTest() : s_(OpenStore()) {}
  void InsertJob(const std::string& id, const std::string& state) {
    s_->Update([&](Wtx& tx) {
      tx.Exec("INSERT INTO jobs (id, kind, state, created_at, finished_at) VALUES (?, 'reembed', ?, 1, 9)", id, state);
    });
  }
  std::unique_ptr<Store> s_;
};

TEST_F(SubscribeTest, FinishedJobsGiveOneDoneFromTheDatabase) {
  for (const char* state : {"completed", "failed", "canceled"}) {
    std::string id = std::string("job_") + state;
    InsertJob(id, state);
    Subscription sub = s_->Subscribe(id);
    Event e;
    ASSERT_EQ(sub.Next(e, kWait), Recv::kEvent) << state;
    EXPECT_EQ(e.type, "done");
    ASSERT_TRUE(e.job);
    EXPECT_EQ(e.job->state, state);
    EXPECT_EQ(e.job->finished_at, 9);
    EXPECT_EQ(sub.Next(e, kWait), Recv::kEnd);
  }
}

TEST_F(SubscribeTest, UnknownUntrackedOrClosedGiveAnEmptyStream) {
  InsertJob("job_q", "queued");  // no topic: never opened
  Event e;
  for (const char* id : {"job_unknown", "job_q"}) {
    Subscription sub = s_->Subscribe(id);
    EXPECT_EQ(sub.Next(e, kWait), Recv::kEnd) << id;
    sub.Stop();
    sub.Stop();
  }
  InsertJob("job_done", "completed");
  s_->Close();
  EXPECT_EQ(s_->Subscribe("job_done").Next(e, kWait), Recv::kEnd);
}

TEST_F(SubscribeTest, LiveJobsFollowTheTopic) {
  InsertJob("job_live", "running");
  s_->hub().Open("job_live");
  s_->hub().Publish("job_live", Progress(1));
  Subscription sub = s_->Subscribe("job_live");
  s_->hub().Publish("job_live", Done());
  EXPECT_EQ(Drain(sub), (std::vector<std::string>{"progress1", "done"}));
}

}  // namespace
}  // namespace tavrel::gallery
