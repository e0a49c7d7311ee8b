// The worker hands the tee's events of known people to check-ins: a stored
// "person_known" event published through the recorder's tee makes one
// check-in at an accepting point.
#include <gtest/gtest.h>

#include <future>

#include "base/json.h"
#include "store/checkins.h"
#include "store/events.h"
#include "testkit/eventually.h"
#include "vision/gallery/store.h"
#include "worker/hub/api_testing.h"
#include "worker/recognition/recognition.h"
#include "worker/recorder/recorder.h"

namespace tavrel::worker {
namespace {

class CheckinWorkerTest : public CameraApiTest {};

TEST_F(CheckinWorkerTest, APublishedEventOfAKnownPersonChecksThemInOnce) {
  clock_.Set(1'773'136'800'000);
  PutMiCamera("c2", "10.0.0.2", true);
  gallery::Store& g = *worker_->recognition().Gallery();
  const std::string family = g.EnsureFamily("Family").id;
  const std::string person = g.CreatePerson("Ann", true).id;
  const ApiReply made = Call("POST", "/v1/checkin/points",
                             R"({"name":"Hall","method":"zone","did":"c2","groups":[")" + family + R"("]})");
  ASSERT_EQ(made.status, 201) << made.text;
  store::PutEvent(Store(), {.id = "evt_00000000000000a1",
                            .kind = "person_known",
                            .did = "c2",
                            .start_ms = clock_.NowMs() - 2000,
                            .end_ms = clock_.NowMs(),
                            .person_id = person,
                            .group_ids = {family},
                            .confidence = 0.9f});
  const json::Json ev = {{"id", "evt_00000000000000a1"}, {"kind", "person_known"}, {"did", "c2"}};
  for (int i = 0; i < 3; ++i) worker_->recorder().Publisher().PublishEvent(ev);
  const auto rows = store::Checkins(Store(), {.person_key = person});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].point_id, made.body["id"]);
  EXPECT_EQ(rows[0].kind, "seen");
  EXPECT_EQ(rows[0].method, "zone");
  EXPECT_EQ(store::Presences(Store()).at(0).state, "present");
}

TEST_F(CheckinWorkerTest, TheRunningWorkerTakesThePresenceStepEveryTenSecondsUntilItsReset) {
  clock_.Set(1'773'136'800'000);
  PutMiCamera("c2", "10.0.0.2", true);
  gallery::Store& g = *worker_->recognition().Gallery();
  const std::string family = g.EnsureFamily("Family").id;
  const std::string person = g.CreatePerson("Ann", true).id;
  g.AddToGroup(family, person);
  const ApiReply made =
      Call("POST", "/v1/checkin/points", R"({"name":"Hall","did":"c2","groups":[")" + family + R"("]})");
  ASSERT_EQ(made.status, 201) << made.text;
  const int64_t seen = clock_.NowMs() - 120'000;
  store::PutPresence(Store(), {.person_key = person, .state = "present", .since_ms = seen, .last_seen_ms = seen});
  const std::string worker_id = worker_->WorkerId();
  std::stop_source stop;
  auto run = std::async(std::launch::async, [&] { return worker_->Run(stop.get_token()); });
  const auto state = [&] {
    const auto rows = store::Presences(Store());
    return rows.empty() ? std::string() : rows[0].state;
  };
  // Nothing before the first tick, ten seconds in; the loops start with the run.
  ASSERT_TRUE(testkit::Eventually([&] { return worker_->ApiAddress().size() > 0; }));
  EXPECT_EQ(state(), "present");
  ASSERT_TRUE(testkit::Eventually([&] {
    clock_.Advance(std::chrono::milliseconds(1'000));
    return state() == "maybe_left";
  }));
  EXPECT_GE(clock_.NowMs() - (seen + 120'000), 10'000) << "not before the first tick";
  EXPECT_TRUE(worker_->Reset({"factory", worker_id}, "cli").restart);
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(run.get(), RunEnd::kReset);
}

}  // namespace
}  // namespace tavrel::worker
