// Presence from sightings and from the presence step, on a real store and
// a fake clock.
#include "worker/checkin/sightings.h"

#include <gtest/gtest.h>

#include "testkit/log_capture.h"
#include "worker/checkin/presence_testing.h"

namespace tavrel::worker {
namespace {

using testing::kMin;
using testing::kPerson;
using testing::kTen;

constexpr char kDoorId[] = "cpt_0000000000000002";

class SightingsTest : public testing::PresenceTest {
 protected:
  void SetUp() override {
    PresenceTest::SetUp();
    point_.method = "presence";
    points_ = {point_};
    sight_ = std::make_unique<Sightings>(SightingsOptions{.presence = presence_.get(),
                                                          .points =
                                                              [this] {
                                                                if (points_fail_)
                                                                  throw Error("points unreadable", "store");
                                                                return points_;
                                                              },
                                                          .groups_of = [this](const std::string&) { return groups_; }});
  }
  void See(std::vector<int64_t> times, const std::string& did = "c1", const std::string& ev_id = "evt_a") {
    const store::Event ev = Ev(ev_id, 0.9f, times.empty() ? kTen : times.front());
    sight_->Sight(points_, did, &ev, kPerson, {"grp_f"}, times);
  }
  // The person present from an automatic presence in at kTen, last seen at
  // kTen + 10 s.
  void PresentFromTen() {
    See({kTen});
    See({kTen + 5'000});
    See({kTen + 10'000});
    ASSERT_EQ(Rec().state, "present");
  }
  void TickAt(int64_t at_ms) {
    clock_.Set(at_ms);
    sight_->Tick();
  }
  std::vector<store::Checkin> All() { return store::Checkins(*store_, {.with_provisional = true, .ascending = true}); }
  std::vector<store::CheckinDay> Days() {
    return store::CheckinDays(*store_, std::nullopt, "0000-01-01", "9999-12-31");
  }

  std::vector<checkin::Point> points_;
  std::vector<std::string> groups_{"grp_f"};
  bool points_fail_ = false;
  std::unique_ptr<Sightings> sight_;
};

TEST_F(SightingsTest, ASessionStartsOnceTheDwellIsReachedAndCarriesItsFirstSighting) {
  for (const int64_t dwell : {9'000, 10'000}) {
    SCOPED_TRACE(dwell);
    store::ClearCheckins(*store_);
    state_->PeopleOf(state_->Lock()).reset();
    See({kTen});
    See({kTen + 5'000, kTen + 3'000});
    See({kTen + dwell});
    const auto rows = All();
    if (dwell < 10'000) {
      EXPECT_TRUE(rows.empty());
      EXPECT_EQ(Rec().state, "absent");
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, "in");
    EXPECT_EQ(rows[0].method, "presence");
    EXPECT_EQ(rows[0].at_ms, kTen);
    EXPECT_EQ(Rec().state, "present");
    EXPECT_EQ(Rec().last_seen_ms, kTen + dwell);
  }
}

TEST_F(SightingsTest, CandidatesBreakOnGapsAndGrowBackwardsWithALateBatch) {
  // A gap of more than 5 s starts over: 0..4 s, then 9.001..17 s.
  See({kTen, kTen + 4'000});
  See({kTen + 9'001});
  See({kTen + 13'000});
  See({kTen + 17'000});
  EXPECT_TRUE(All().empty());
  // A batch from 4 s before the candidate's start arrives late: it takes
  // the candidate back, with its event, and the dwell is reached.
  See({kTen + 5'001}, "c1", "evt_early");
  const auto rows = All();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at_ms, kTen + 5'001);
  EXPECT_EQ(rows[0].event_id, "evt_early");
}

TEST_F(SightingsTest, ACandidateTriesItsInOnce) {
  // Doubtful: the in goes to review, and the rest of the candidate tries no
  // second one.
  const store::Event weak = Ev("evt_weak", 0.5f);
  for (int64_t t : {kTen, kTen + 5'000, kTen + 10'000, kTen + 12'000}) {
    sight_->Sight(points_, "c1", &weak, kPerson, {"grp_f"}, std::vector<int64_t>{t});
  }
  EXPECT_EQ(Rows("checkin_pending"), 1);
  EXPECT_TRUE(All().empty());
  // After a gap a new candidate tries again.
  See({kTen + 30'000});
  See({kTen + 35'000});
  See({kTen + 40'000});
  EXPECT_EQ(All().size(), 1u);
}

TEST_F(SightingsTest, SightingsWithoutPersonTimesEventOrPointChangeNothing) {
  const store::Event ev = Ev("evt_a");
  const std::vector<int64_t> t{kTen};
  sight_->Sight(points_, "c1", &ev, "", {"grp_f"}, t);
  sight_->Sight(points_, "c1", nullptr, kPerson, {"grp_f"}, t);
  sight_->Sight(points_, "c1", &ev, kPerson, {"grp_f"}, {});
  sight_->Sight(points_, "c9", &ev, kPerson, {"grp_f"}, t);      // no point on the camera
  sight_->Sight(points_, "c1", &ev, kPerson, {"grp_other"}, t);  // no shared group
  EXPECT_EQ(Rec().last_seen_ms, 0);
  EXPECT_EQ(Rows("checkin_presence"), 0);
}

TEST_F(SightingsTest, AMereSightingStoresTheRecordAtMostEveryFifteenSeconds) {
  PresentFromTen();
  const int64_t stored = store::Presences(*store_).at(0).updated_ms;
  clock_.Set(kTen + 14'999);
  See({kTen + 14'000});
  EXPECT_EQ(store::Presences(*store_).at(0).updated_ms, stored);
  EXPECT_EQ(Rec().last_seen_ms, kTen + 14'000) << "in memory at once";
  clock_.Set(kTen + 15'000);
  See({kTen + 15'000});
  EXPECT_EQ(store::Presences(*store_).at(0).updated_ms, kTen + 15'000);
  EXPECT_EQ(store::Presences(*store_).at(0).last_seen_ms, kTen + 15'000);
}

TEST_F(SightingsTest, APresentPersonUnseenForAMinuteMayBeLeavingWhenAPresencePointCoversThem) {
  PresentFromTen();
  const int64_t last = kTen + 10'000;
  TickAt(last + 59'999);
  EXPECT_EQ(Rec().state, "present");
  hub_.got.clear();
  TickAt(last + 60'000);
  const PersonDay d = Rec();
  EXPECT_EQ(d.state, "maybe_left");
  EXPECT_EQ(d.since_ms, last);
  const auto out = store::GetCheckin(*store_, d.out_id);
  EXPECT_TRUE(out.provisional);
  EXPECT_EQ(out.kind, "out");
  EXPECT_EQ(out.at_ms, last);
  EXPECT_EQ(out.method, "presence");
  EXPECT_EQ(out.did, "c1");
  EXPECT_EQ(out.event_id, "evt_a") << "copied from the session's in";
  ASSERT_EQ(hub_.got.size(), 1u);
  EXPECT_EQ(hub_.got[0].second, "new");
  EXPECT_EQ(hub_.got[0].first["provisional"], true);
  EXPECT_EQ(hub_.got[0].first["type"], "checkin");
  EXPECT_EQ(Days().at(0).count, 1) << "the provisional out is not counted";
}

TEST_F(SightingsTest, WithoutAPresencePointASessionEndsOnlyByAnOut) {
  point_.method = "zone";
  points_ = {point_};
  ASSERT_TRUE(Auto("in", "zone", kTen).written);
  TickAt(kTen + 3'600'000);
  EXPECT_EQ(Rec().state, "present");
  groups_ = {};  // a presence point, but not of the person's groups
  point_.method = "presence";
  points_ = {point_};
  TickAt(kTen + 3'610'000);
  EXPECT_EQ(Rec().state, "present");
  EXPECT_EQ(All().size(), 1u);
}

TEST_F(SightingsTest, SeenAgainWhileLeavingDeletesTheProvisionalOutAndRestoresTheSession) {
  PresentFromTen();
  TickAt(kTen + 70'000);
  const std::string out = Rec().out_id;
  ASSERT_FALSE(out.empty());
  hub_.got.clear();
  clock_.Set(kTen + 80'000);
  See({kTen + 80'000});
  const PersonDay d = Rec();
  EXPECT_EQ(d.state, "present");
  EXPECT_EQ(d.since_ms, kTen) << "the session's in time again";
  EXPECT_TRUE(d.out_id.empty());
  EXPECT_THROW(store::GetCheckin(*store_, out), Error);
  ASSERT_EQ(hub_.got.size(), 1u);
  EXPECT_EQ(hub_.got[0].second, "delete");
  EXPECT_EQ(hub_.got[0].first["id"], out);
  EXPECT_EQ(store::Presences(*store_).at(0).state, "present") << "stored at once";
}

TEST_F(SightingsTest, AfterAbsentMinutesTheOutIsFinalCountedAndFollowedUpOnce) {
  PresentFromTen();
  const int zone_before = zone_calls_, greet_before = greet_calls_;
  const size_t rules_before = rules_.size();
  const int64_t last = kTen + 10'000;
  TickAt(last + 60'000);
  const std::string out = Rec().out_id;
  TickAt(last + 30 * kMin - 1);
  EXPECT_EQ(Rec().state, "maybe_left");
  hub_.got.clear();
  TickAt(last + 30 * kMin);
  const PersonDay d = Rec();
  EXPECT_EQ(d.state, "absent");
  EXPECT_EQ(d.since_ms, last);
  EXPECT_EQ(d.out_id, out);
  EXPECT_FALSE(store::GetCheckin(*store_, out).provisional);
  ASSERT_EQ(hub_.got.size(), 1u);
  EXPECT_EQ(hub_.got[0].second, "update");
  EXPECT_EQ(hub_.got[0].first["id"], out);
  EXPECT_EQ(hub_.got[0].first["provisional"], false);
  const auto days = Days();
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].count, 2);
  EXPECT_EQ(days[0].last_out_ms, last);
  EXPECT_EQ(zone_calls_ - zone_before, 1);
  EXPECT_EQ(greet_calls_ - greet_before, 1);
  EXPECT_EQ(rules_.size() - rules_before, 1u) << "the departure is timely now";
  // Later ticks change nothing more.
  TickAt(last + 90 * kMin);
  EXPECT_EQ(zone_calls_ - zone_before, 1);
  EXPECT_EQ(hub_.got.size(), 1u);
}

TEST_F(SightingsTest, RecordsOfUnknownStatesOrNamingDeletedRowsAreHandled) {
  store::PutPresence(*store_, {.person_key = kPerson,
                               .state = "present",
                               .since_ms = kTen,
                               .last_seen_ms = kTen,
                               .point_id = "cpt_gone",
                               .in_id = "chk_deleted_by_hand"});
  store::PutPresence(*store_, {.person_key = "per_other", .state = "floating", .since_ms = kTen});
  TickAt(kTen + kMin);
  const PersonDay d = Rec();
  ASSERT_EQ(d.state, "maybe_left");
  const auto out = store::GetCheckin(*store_, d.out_id);
  EXPECT_EQ(out.point_id, point_.id) << "the point named is gone: the covering presence point";
  EXPECT_FALSE(out.confidence.has_value());
  EXPECT_TRUE(out.event_id.empty());
  EXPECT_TRUE(out.did.empty());
  // Seen again: the in cannot be read, so since stays the departure's.
  See({kTen + 2 * kMin});
  EXPECT_EQ(Rec().state, "present");
  EXPECT_EQ(Rec().since_ms, kTen);
  // The out deleted by hand before it is final: absent, nothing published.
  TickAt(kTen + 3 * kMin);
  const std::string out2 = Rec().out_id;
  store::DeleteCheckin(*store_, out2);
  hub_.got.clear();
  TickAt(kTen + 40 * kMin);
  EXPECT_EQ(Rec().state, "absent");
  EXPECT_TRUE(hub_.got.empty());
  auto l = state_->Lock();
  EXPECT_EQ(presence_->Day(l, "per_other").state, "absent");
}

TEST_F(SightingsTest, ATickWithUnreadablePointsDoesNothing) {
  PresentFromTen();
  points_fail_ = true;
  TickAt(kTen + 10 * kMin);
  EXPECT_EQ(Rec().state, "present");
  points_fail_ = false;
  TickAt(kTen + 10 * kMin);
  EXPECT_EQ(Rec().state, "maybe_left");
}

TEST_F(SightingsTest, AFailedProvisionalOutKeepsTheStateAndIsLogged) {
  PresentFromTen();
  Exec("CREATE TRIGGER no_out BEFORE INSERT ON checkins WHEN NEW.kind = 'out' BEGIN SELECT RAISE(FAIL, 'no'); END");
  testkit::LogCapture logs;
  hub_.got.clear();
  TickAt(kTen + 2 * kMin);
  EXPECT_EQ(Rec().state, "present");
  EXPECT_EQ(logs.With({"check-in not written"}).size(), 1u);
  EXPECT_TRUE(hub_.got.empty());
}

class DoorSightingsTest : public SightingsTest {
 protected:
  void SetUp() override {
    SightingsTest::SetUp();
    door_ = {.id = kDoorId,
             .did = "c3",
             .cameras = {"c3"},
             .method = "door",
             .direction = "both",
             .outside_did = "c2",
             .inside_did = "c3",
             .groups = {"grp_f"}};
    points_ = {door_};
  }
  checkin::Point door_;
};

TEST_F(DoorSightingsTest, ARunOfThreeOnTheOtherCameraWithinTheWindowIsACrossing) {
  struct Case {
    const char* name;
    const char* direction;
    int run;         // inside sightings, one per batch, 1 s apart
    int64_t gap_ms;  // from the last outside sighting to the run's first
    bool written;
  } cases[] = {
      {"a run of three in time", "both", 3, 10'000, true},
      {"a run of two", "both", 2, 1'000, false},
      {"a run begun after the window", "both", 3, 10'001, false},
      {"a door for outs only", "out", 3, 1'000, false},
      {"a door for ins only", "in", 3, 1'000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::ClearCheckins(*store_);
    state_->PeopleOf(state_->Lock()).reset();
    door_.direction = c.direction;
    points_ = {door_};
    // The first side after start-up is where they are, not a crossing.
    See({kTen, kTen + 500, kTen + 1'000}, "c2");
    EXPECT_TRUE(All().empty());
    const int64_t start = kTen + 1'000 + c.gap_ms;
    for (int i = 0; i < c.run; ++i) See({start + i * 1'000}, "c3");
    const auto rows = All();
    if (!c.written) {
      EXPECT_TRUE(rows.empty());
      EXPECT_EQ(Rec().doors.at(kDoorId).side, c.run >= 3 ? "inside" : "outside");
      continue;
    }
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].kind, "in");
    EXPECT_EQ(rows[0].method, "door");
    EXPECT_EQ(rows[0].at_ms, start);
    EXPECT_EQ(Rec().state, "present");
  }
}

TEST_F(DoorSightingsTest, GoingBackOutWritesTheOut) {
  See({kTen, kTen + 100, kTen + 200}, "c3");
  See({kTen + 1'000, kTen + 1'100, kTen + 1'200}, "c2");
  See({kTen + 2'000, kTen + 2'100, kTen + 2'200}, "c3");
  ASSERT_EQ(Rec().state, "present") << "in, after an out while absent that wrote nothing";
  See({kTen + 3'000, kTen + 3'100, kTen + 3'200}, "c2");
  const auto rows = All();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].kind, "out");
  EXPECT_EQ(rows[1].at_ms, kTen + 3'000);
  EXPECT_EQ(Rec().state, "absent");
}

}  // namespace
}  // namespace tavrel::worker
