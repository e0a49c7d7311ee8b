// An in-process worker on a real store and a fake clock: scripted track
// reports through its track feed cross a zone point's zone, and raised
// hands through its gesture service take the place of that "in" and then
// check the person out; at load-shedding level 2 gestures stop and the
// points API says why.
#include <gtest/gtest.h>

#include <atomic>

#include "base/json.h"
#include "store/checkins.h"
#include "store/events.h"
#include "store/locks.h"
#include "testkit/eventually.h"
#include "vision/gallery/store.h"
#include "worker/checkin/gestures.h"
#include "worker/hub/api_testing.h"
#include "worker/recognition/recognition.h"
#include "worker/review/track_feed.h"

namespace tavrel::worker {
namespace {

// 2026-03-10T10:00:00Z.
constexpr int64_t kTen = 1'773'136'800'000;
constexpr char kEvent[] = "evt_00000000000000a1";

class LiveCheckinWorkerTest : public CameraApiTest {
 protected:
  void Configure(Config& c) override {
    c.degrade_level = [this] { return level_.load(); };
    c.pose_loaded = true;
  }
  std::vector<std::string> Rows(const std::string& person) {
    std::vector<std::string> out;
    for (const auto& c : store::Checkins(Store(), {.person_key = person, .ascending = true}))
      out.push_back(c.kind + "/" + c.method);
    return out;
  }
  analysis::GestureEvent Hand(int64_t at_ms) const {
    return {.did = "c2",
            .track_id = 7,
            .event_id = kEvent,
            .person_id = person_,
            .groups = {family_},
            .confidence = 0.9f,
            .foot_x = 0.7f,
            .foot_y = 0.5f,
            .at_ms = at_ms,
            .since_ms = at_ms - 1500};
  }

  std::atomic<int> level_{0};
  std::string person_, family_;
};

using Strings = std::vector<std::string>;

TEST_F(LiveCheckinWorkerTest, ATrackCrossesInAndRaisedHandsToggleUntilTheLoadSheds) {
  clock_.Set(kTen);
  PutMiCamera("c2", "10.0.0.2", true);
  store::SetTracking(Store(), "c2", R"({"zones":[{"id":"mat","polygon":[[0.6,0.1],[0.9,0.1],[0.9,0.9],[0.6,0.9]]}]})");
  gallery::Store& g = *worker_->recognition().Gallery();
  family_ = g.EnsureFamily("Family").id;
  person_ = g.CreatePerson("Ann", true).id;
  g.AddToGroup(family_, person_);
  const ApiReply made = Call("POST", "/v1/checkin/points",
                             R"({"name":"Hall","did":"c2","zones":{"c2":"mat"},"direction":"in","gesture":"toggle",)"
                             R"("gesture_zones":{"c2":"mat"},"groups":[")" +
                                 family_ + R"("]})");
  ASSERT_EQ(made.status, 201) << made.text;
  EXPECT_EQ(made.body["gesture_available"], true);
  EXPECT_TRUE(made.body["gesture_unavailable_detail"].is_null());
  const std::string point = made.body["id"];
  store::PutEvent(Store(), {.id = kEvent,
                            .kind = "person_known",
                            .did = "c2",
                            .start_ms = kTen,
                            .end_ms = kTen + 6'000,
                            .person_id = person_,
                            .group_ids = {family_},
                            .confidence = 0.9f});

  // Outside for three points, then inside: one "in" at the first inside
  // point, once the report names the person.
  analysis::TrackPath r{.event_id = kEvent, .did = "c2", .track_id = 7, .kind = "person_any"};
  for (int i = 0; i < 6; ++i) r.points.push_back({.ts_ms = kTen + i * 1000, .x = i < 3 ? 0.2f : 0.7f, .y = 0.5f});
  worker_->track_feed().Take(r);
  EXPECT_TRUE(Rows(person_).empty()) << "nobody named yet";
  worker_->track_feed().Take({.event_id = kEvent,
                              .did = "c2",
                              .track_id = 7,
                              .kind = "person_known",
                              .person_id = person_,
                              .groups = {family_}});
  ASSERT_EQ(Rows(person_), Strings{"in/zone"});
  EXPECT_EQ(store::Checkins(Store(), {.person_key = person_}).at(0).at_ms, kTen + 3'000);

  // The pipeline's question: the first answers no and refreshes.
  const vision::pipeline::GestureQuery q{
      .track_id = 7, .identified = true, .person_id = person_, .groups = {family_}, .foot_x = 0.7f, .foot_y = 0.5f};
  (void)worker_->gestures().Query("c2", q);
  ASSERT_TRUE(testkit::Eventually([&] { return worker_->gestures().Query("c2", q).want; }));

  // A raised hand two minutes after the crossing takes the place of its
  // "in"; one four minutes later checks out.
  clock_.Set(kTen + 120'000);
  worker_->gestures().OnGesture(Hand(kTen + 120'000));
  ASSERT_TRUE(testkit::Eventually([&] { return Rows(person_) == Strings{"in/gesture"}; })) << Rows(person_).size();
  clock_.Set(kTen + 360'000);
  worker_->gestures().OnGesture(Hand(kTen + 360'000));
  ASSERT_TRUE(testkit::Eventually([&] { return Rows(person_) == (Strings{"in/gesture", "out/gesture"}); }));

  level_ = 2;
  EXPECT_FALSE(worker_->gestures().Query("c2", q).want);
  worker_->gestures().Checkin(Hand(kTen + 600'000));
  EXPECT_EQ(Rows(person_).size(), 2u);
  const ApiReply shown = Call("GET", "/v1/checkin/points/" + point);
  ASSERT_EQ(shown.status, 200) << shown.text;
  EXPECT_EQ(shown.body["gesture_available"], false);
  EXPECT_EQ(shown.body["gesture_unavailable_reason"], "load_shedding");
  EXPECT_EQ(shown.body["gesture_unavailable_detail"]["level"], 2);
  EXPECT_EQ(shown.body["gesture_unavailable_detail"]["viewers"], 0);
  EXPECT_EQ(shown.body["gesture_unavailable_detail"]["cameras_analysed"], 0);
}

}  // namespace
}  // namespace tavrel::worker
