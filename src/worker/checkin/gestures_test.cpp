// Gesture check-ins over a real store and a fake clock: the pipeline's
// question per track, the toggle of presence with its cooldown, the
// replacement of a weaker automatic "in", unrecognised gestures and their
// rules, load shedding and the queue of the gesture task.
#include "worker/checkin/gestures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "store/cameras.h"
#include "store/checkins.h"
#include "store/locks.h"
#include "testkit/eventually.h"
#include "testkit/log_capture.h"
#include "worker/checkin/presence_testing.h"
#include "zones/track_zones.h"

namespace tavrel::worker {
namespace {

using testing::kMin;
using testing::kPerson;
using testing::kTen;

class GesturesTest : public testing::PresenceTest {
 protected:
  void SetUp() override {
    PresenceTest::SetUp();
    store::SyncCameras(*store_, {{.did = "c1", .name = "Hall"}}, 1);
    store::SetTracking(*store_, "c1",
                       R"({"zones":[{"id":"mat","polygon":[[0.6,0.1],[0.9,0.1],[0.9,0.9],[0.6,0.9]]}]})");
    point_ = {.id = "cpt_00000000000000g1",
              .name = "Hall",
              .did = "c1",
              .cameras = {"c1"},
              .method = "zone",
              .gesture = "toggle",
              .gesture_zone_id = "mat",
              .gesture_zones = {{"c1", "mat"}},
              .groups = {"grp_f"}};
    points_ = {point_};
    gestures_ = std::make_unique<Gestures>(GesturesOptions{
        .presence = presence_.get(),
        .load_points = [this] { return points_; },
        .tracking_zone = [this](const std::string& did,
                                const std::string& zone) -> std::optional<vision::geom::RegionPtr> {
          const auto regions = zones::ZoneRegions(store::GetTracking(*store_, did));
          const auto it = regions.find(zone);
          if (it == regions.end()) return std::nullopt;
          return it->second;
        },
        .degrade_level = [this] { return level_.load(); },
        .pose_why = [this] { return pose_why_; },
        .load = [] { return GestureLoad{.hd_watching = 2, .viewers = 3, .hd_decoding = 1, .cameras_analysed = 4}; },
        .identified = {},
        .checkin_rules = [this] { return rules_list_; },
        .fire =
            [this](const rules::Rule& r, const std::string& event_id, int64_t, const rules::Occurrence& o) {
              std::lock_guard lock(fired_mu_);
              fired_.push_back(r.id + " " + event_id + " " + o.point_id);
            },
        .camera_name = [](const std::string&) { return std::string("Hall camera"); },
        .spawn = [this](std::function<void(std::stop_token)> fn) { spawned_.push_back(std::move(fn)); }});
  }
  void TearDown() override {
    for (auto& t : threads_) t.request_stop();
    threads_.clear();
    gestures_.reset();
    PresenceTest::TearDown();
  }
  // Runs the spawned refresh tasks (not the gesture task) here.
  void RunRefreshes() {
    auto tasks = std::move(spawned_);
    spawned_.clear();
    for (auto& t : tasks) t(std::stop_token{});
  }
  static analysis::GestureEvent Hand(int64_t at_ms, const std::string& person = kPerson, uint64_t track = 1,
                                     float x = 0.7f) {
    return {.did = "c1",
            .track_id = track,
            .event_id = "",
            .person_id = person,
            .groups = person.empty() ? std::vector<std::string>{} : std::vector<std::string>{"grp_f"},
            .confidence = 0.9f,
            .foot_x = x,
            .foot_y = 0.5f,
            .at_ms = at_ms,
            .since_ms = at_ms - 1500};
  }
  static vision::pipeline::GestureQuery Ask(bool identified, float x = 0.7f) {
    return {.track_id = 1,
            .identified = identified,
            .person_id = identified ? kPerson : "",
            .groups = identified ? std::vector<std::string>{"grp_f"} : std::vector<std::string>{},
            .foot_x = x,
            .foot_y = 0.5f};
  }
  bool Wants(const std::string& did, const vision::pipeline::GestureQuery& q) { return gestures_->Query(did, q).want; }
  // "kind/method" of the person's check-ins, oldest first.
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    for (const auto& c : store::Checkins(*store_, {.person_key = kPerson, .ascending = true}))
      out.push_back(c.kind + "/" + c.method);
    return out;
  }
  static rules::Rule Unrecognised(const std::string& id) {
    rules::Rule r;
    r.id = id;
    r.enabled = true;
    r.trigger.kind = "checkin.gesture_unrecognized";
    return r;
  }

  std::vector<checkin::Point> points_;
  std::vector<rules::Rule> rules_list_;
  std::vector<std::string> Fired() {
    std::lock_guard lock(fired_mu_);
    return fired_;
  }

  std::mutex fired_mu_;  // the gesture task fires too
  std::vector<std::string> fired_;
  std::atomic<int> level_{0};
  std::string pose_why_;
  std::vector<std::function<void(std::stop_token)>> spawned_;
  std::vector<std::jthread> threads_;
  std::unique_ptr<Gestures> gestures_;
};

using Strings = std::vector<std::string>;

TEST_F(GesturesTest, TheFirstQueryAnswersNoAndStartsOneRefresh) {
  EXPECT_FALSE(Wants("c1", Ask(true)));
  EXPECT_FALSE(Wants("c1", Ask(true)));
  ASSERT_EQ(spawned_.size(), 1u) << "one refresh at a time";
  RunRefreshes();
  const auto plan = gestures_->Query("c1", Ask(true));
  EXPECT_TRUE(plan.want);
  EXPECT_EQ(plan.hold, std::chrono::milliseconds(1500));
  // Fresh for 3 s, stale after; a clock set back reads again too.
  clock_.Set(kTen + 3'000);
  EXPECT_TRUE(Wants("c1", Ask(true)));
  EXPECT_TRUE(spawned_.empty());
  clock_.Set(kTen + 3'001);
  EXPECT_TRUE(Wants("c1", Ask(true))) << "a stale snapshot still answers";
  EXPECT_EQ(spawned_.size(), 1u);
  RunRefreshes();
  clock_.Set(kTen);
  Wants("c1", Ask(true));
  EXPECT_EQ(spawned_.size(), 1u);
}

TEST_F(GesturesTest, TheQueryWatchesTracksInGestureZonesOfPointsThatServeThem) {
  checkin::Point anywhere = point_;
  anywhere.gesture_zones.clear();
  anywhere.gesture_zone_id.clear();
  checkin::Point gone = point_;
  gone.gesture_zones = {{"c1", "porch"}};
  checkin::Point off = point_;
  off.gesture = "off";
  struct Case {
    const char* name;
    std::vector<checkin::Point> points;
    std::vector<rules::Rule> rules;
    vision::pipeline::GestureQuery q;
    std::string did;
    int level;
    bool want;
  };
  const std::vector<Case> cases = {
      {"served, in the zone", {point_}, {}, Ask(true), "c1", 0, true},
      {"served, outside the zone", {point_}, {}, Ask(true, 0.2f), "c1", 0, false},
      {"no toggle point", {off}, {}, Ask(true), "c1", 0, false},
      {"unidentified, no rule", {point_}, {}, Ask(false), "c1", 0, false},
      {"unidentified, a rule listens", {point_}, {Unrecognised("rul_1")}, Ask(false), "c1", 0, true},
      {"no gesture zone: anywhere", {anywhere}, {}, Ask(true, 0.2f), "c1", 0, true},
      {"a zone that is gone holds nothing", {gone}, {}, Ask(true), "c1", 0, false},
      {"another camera", {point_}, {}, Ask(true), "c9", 0, false},
      {"load level 1", {point_}, {}, Ask(true), "c1", 1, true},
      {"load level 2", {point_}, {}, Ask(true), "c1", 2, false},
      {"not a number", {anywhere}, {}, Ask(true, std::nanf("")), "c1", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    points_ = c.points;
    rules_list_ = c.rules;
    level_ = c.level;
    gestures_->Refresh();
    EXPECT_EQ(Wants(c.did, c.q), c.want);
  }
}

TEST_F(GesturesTest, ARaisedHandTogglesPresenceWithItsCooldown) {
  gestures_->Checkin(Hand(kTen));
  EXPECT_EQ(Rows(), Strings{"in/gesture"});
  gestures_->Checkin(Hand(kTen + 59'000));
  EXPECT_EQ(Rows(), Strings{"in/gesture"}) << "inside the 60 s cooldown";
  gestures_->Checkin(Hand(kTen + 59'000 + 61'000));
  EXPECT_EQ(Rows(), (Strings{"in/gesture", "out/gesture"}));
}

TEST_F(GesturesTest, AGestureTakesThePlaceOfAWeakerInOfTheLastTenMinutes) {
  ASSERT_FALSE(Auto("in", "zone", kTen).error);
  gestures_->Checkin(Hand(kTen + 2 * kMin));
  EXPECT_EQ(Rows(), Strings{"in/gesture"}) << "the zone's in was replaced";
  // Another person, their zone in 11 minutes before the gesture: an out.
  Exec("DELETE FROM checkins");
  const std::string other = "per_00000000000000b2";
  {
    auto l = state_->Lock();
    store::Event ev = Ev("evt_00000000000000b2");
    ev.person_id = other;
    ASSERT_FALSE(presence_->ApplyAuto(l, point_, ev, other, "in", "zone", kTen).error);
  }
  gestures_->Checkin(Hand(kTen + 11 * kMin, other));
  Strings kinds;
  for (const auto& c : store::Checkins(*store_, {.person_key = other, .ascending = true}))
    kinds.push_back(c.kind + "/" + c.method);
  EXPECT_EQ(kinds, (Strings{"in/zone", "out/gesture"}));
}

TEST_F(GesturesTest, ARefusedWriteStartsTheCooldownToo) {
  analysis::GestureEvent doubtful = Hand(kTen);
  doubtful.confidence = 0.1f;  // below the threshold: review, no check-in
  gestures_->Checkin(doubtful);
  gestures_->Checkin(Hand(kTen + 30'000));
  EXPECT_TRUE(Rows().empty());
  gestures_->Checkin(Hand(kTen + 61'000));
  EXPECT_EQ(Rows(), Strings{"in/gesture"});
}

TEST_F(GesturesTest, UnrecognisedGesturesFireDueRulesOncePerTrackAndHour) {
  rules_list_ = {Unrecognised("rul_any")};
  rules::Rule elsewhere = Unrecognised("rul_elsewhere");
  elsewhere.cameras = {"c9"};
  rules::Rule other_point = Unrecognised("rul_other_point");
  other_point.trigger.point_ids = {"cpt_00000000000000ff"};
  rules::Rule here = Unrecognised("rul_here");
  here.trigger.point_ids = {point_.id};
  rules::Rule cooling = Unrecognised("rul_cooling");
  cooling.cooldown_seconds = 86'400;
  cooling.last_fired = kTen / 1000 - 60;
  rules_list_ = {Unrecognised("rul_any"), elsewhere, other_point, here, cooling};
  gestures_->Checkin(Hand(kTen, ""));
  EXPECT_EQ(fired_, (Strings{"rul_any evt_gesture_" + std::to_string(kTen) + " " + point_.id,
                             "rul_here evt_gesture_" + std::to_string(kTen) + " " + point_.id}));
  fired_.clear();
  gestures_->Checkin(Hand(kTen + 1'000, ""));
  EXPECT_TRUE(fired_.empty()) << "the same track fires once";
  // A person the point does not serve counts as unrecognised; a new track.
  analysis::GestureEvent stranger = Hand(kTen + 2'000, "per_00000000000000c3", 2);
  stranger.groups = {"grp_00000000000000aa"};
  stranger.event_id = "evt_00000000000000c3";
  gestures_->Checkin(stranger);
  EXPECT_EQ(fired_.size(), 2u);
  EXPECT_EQ(fired_.at(0), "rul_any evt_00000000000000c3 " + point_.id);
  fired_.clear();
  gestures_->Checkin(Hand(kTen + 3'600'001, ""));
  EXPECT_EQ(fired_.size(), 2u) << "an hour later the track fires again";
  EXPECT_TRUE(Rows().empty());
}

TEST_F(GesturesTest, UnrecognisedTracksAreRememberedUpToTheirBound) {
  rules_list_ = {Unrecognised("rul_any")};
  for (uint64_t t = 1; t <= kMaxGestureTracks + 1; ++t) gestures_->Checkin(Hand(kTen + static_cast<int64_t>(t), "", t));
  EXPECT_EQ(Fired().size(), kMaxGestureTracks + 1);
  // The oldest went to make room: it fires again, the newest does not.
  gestures_->Checkin(Hand(kTen + 10'000, "", kMaxGestureTracks + 1));
  EXPECT_EQ(Fired().size(), kMaxGestureTracks + 1);
  gestures_->Checkin(Hand(kTen + 10'001, "", 1));
  EXPECT_EQ(Fired().size(), kMaxGestureTracks + 2);
}

TEST_F(GesturesTest, BadGesturesWriteNothing) {
  gestures_->Checkin(Hand(kTen, kPerson, 1, std::nanf("")));
  analysis::GestureEvent unknown_camera = Hand(kTen);
  unknown_camera.did = "c9";
  gestures_->Checkin(unknown_camera);
  gestures_->Checkin(Hand(kTen, kPerson, 1, 0.2f));  // outside the gesture zone
  checkin::Point gone = point_;
  gone.gesture_zones = {{"c1", "porch"}};
  points_ = {gone};
  gestures_->Checkin(Hand(kTen));
  points_ = {point_};
  points_[0].schedule = rules::Schedule{.from = "22:00", .to = "23:00"};
  gestures_->Checkin(Hand(kTen));
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(fired_.empty());
}

TEST_F(GesturesTest, LoadSheddingStopsGesturesAndSaysWhy) {
  level_ = 2;
  gestures_->Checkin(Hand(kTen));
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(gestures_->Available(point_), (std::pair<bool, std::string>{false, "load_shedding"}));
  EXPECT_EQ(gestures_->Detail("load_shedding").dump(),
            R"({"code":"load_shedding","level":2,"hd_watching":2,"viewers":3,"hd_decoding":1,"cameras_analysed":4})");
  level_ = 1;
  EXPECT_EQ(gestures_->Available(point_), (std::pair<bool, std::string>{true, ""}));
  pose_why_ = "pose_off";
  EXPECT_EQ(gestures_->Available(point_).second, "pose_off");
  EXPECT_EQ(gestures_->Detail("pose_off").dump(), R"({"code":"pose_off"})");
  checkin::Point off = point_;
  off.gesture = "off";
  EXPECT_EQ(gestures_->Available(off).second, "gesture_off");
}

TEST_F(GesturesTest, TheQueueHoldsSixtyFourAndDropsTheRestWithAWarning) {
  testkit::LogCapture logs;
  rules_list_ = {Unrecognised("rul_any")};
  // The gesture task is not running yet: a burst of 100 never waits.
  for (uint64_t t = 1; t <= 100; ++t) gestures_->OnGesture(Hand(kTen + static_cast<int64_t>(t), "", t));
  ASSERT_EQ(spawned_.size(), 1u) << "the first gesture starts the one task";
  EXPECT_EQ(logs.With({"gesture dropped: queue full"}).size(), 36u);
  auto task = std::move(spawned_.front());
  spawned_.clear();
  threads_.emplace_back([task = std::move(task)](std::stop_token stop) { task(stop); });
  ASSERT_TRUE(testkit::Eventually([&] { return Fired().size() == 64; })) << Fired().size();
  // In order, the first 64.
  EXPECT_EQ(Fired().front(), "rul_any evt_gesture_" + std::to_string(kTen + 1) + " " + point_.id);
  EXPECT_EQ(Fired().back(), "rul_any evt_gesture_" + std::to_string(kTen + 64) + " " + point_.id);
}

}  // namespace
}  // namespace tavrel::worker
