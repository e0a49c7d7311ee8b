// Crossings over a real store: scripted tracks walk through a zone point's
// zone and a door's two zones of the camera's stored tracking settings, and
// the check-in rows that come out (or do not) are read back.
#include "worker/checkin/crossings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "store/cameras.h"
#include "store/checkins.h"
#include "store/locks.h"
#include "worker/checkin/checkin_events.h"
#include "worker/checkin/presence_testing.h"
#include "worker/review/track_feed.h"
#include "zones/track_zones.h"

namespace tavrel::worker {
namespace {

using testing::kTen;

// A polygon zone of the rectangle [x0, x1] x [0.1, 0.9].
std::string Band(const std::string& id, double x0, double x1) {
  const auto n = [](double v) { return std::to_string(v); };
  return R"({"id":")" + id + R"(","polygon":[[)" + n(x0) + ",0.1],[" + n(x1) + ",0.1],[" + n(x1) + ",0.9],[" + n(x0) +
         ",0.9]]}";
}

// Where a foot point stands; y is always 0.5.
constexpr float kIn = 0.7f;         // in "mat" and in the door's "inner"
constexpr float kOut = 0.1f;        // outside "mat", in the door's "outer"
constexpr float kBetweenX = 0.45f;  // in neither door zone
constexpr float kBoth = 0.33f;      // in "outer" and in "wide" (an inside zone)

class CrossingsTest : public testing::PresenceTest {
 protected:
  void SetUp() override {
    PresenceTest::SetUp();
    store::SyncCameras(*store_, {{.did = "c1", .name = "Hall"}}, 1);
    store::SetTracking(*store_, "c1",
                       R"({"zones":[)" + Band("mat", 0.6, 0.9) + "," + Band("outer", 0.05, 0.35) + "," +
                           Band("inner", 0.6, 0.9) + "," + Band("wide", 0.3, 0.9) + "]}");
    events_ = std::make_unique<CheckinEvents>(CheckinEventsOptions{.presence = presence_.get()});
    crossings_ = std::make_unique<Crossings>(CrossingsOptions{
        .presence = presence_.get(),
        .events = events_.get(),
        .points = [this] { return std::make_shared<const std::vector<checkin::Point>>(points_); },
        .zones = [this](const std::string& did) { return zones::ZoneRegions(store::GetTracking(*store_, did)); }});
    st_.person = testing::kPerson;
    st_.groups = {"grp_f"};
    st_.ev = Ev("evt_00000000000000a1");
  }

  checkin::Point ZonePoint(const std::string& direction) {
    return {.id = "cpt_00000000000000z1",
            .did = "c1",
            .cameras = {"c1"},
            .method = "zone",
            .zone_id = "mat",
            .zones = {{"c1", "mat"}},
            .direction = direction,
            .groups = {"grp_f"}};
  }
  checkin::Point DoorPoint(const std::string& direction, const std::string& inside = "inner") {
    return {.id = "cpt_00000000000000d1",
            .did = "c1",
            .cameras = {"c1"},
            .method = "door",
            .direction = direction,
            .zone_outside_id = "outer",
            .zone_inside_id = inside,
            .groups = {"grp_f"}};
  }

  // One update of the track: foot points at x, one second apart from t_ms_.
  void Walk(const std::vector<float>& xs, TrackState* st = nullptr) {
    analysis::TrackPath r{.event_id = "evt_00000000000000a1", .did = "c1", .track_id = 7};
    for (float x : xs) {
      r.points.push_back({.ts_ms = t_ms_, .x = x, .y = 0.5f, .box = {}});
      t_ms_ += 1000;
    }
    crossings_->Update(st ? *st : st_, r);
  }
  // "kind@seconds after start/method" of the person's check-ins, oldest
  // first.
  std::vector<std::string> Rows(const std::string& person = testing::kPerson, int64_t start = kTen) {
    std::vector<std::string> out;
    for (const auto& c :
         store::Checkins(*store_, {.person_key = person, .with_provisional = true, .ascending = true})) {
      out.push_back(c.kind + "@" + std::to_string((c.at_ms - start) / 1000) + "/" + c.method);
    }
    return out;
  }

  std::unique_ptr<CheckinEvents> events_;
  std::unique_ptr<Crossings> crossings_;
  std::vector<checkin::Point> points_;
  TrackState st_;
  int64_t t_ms_ = kTen;
};

using Strings = std::vector<std::string>;

struct WalkCase {
  const char* name;
  bool door;
  const char* direction;
  std::vector<float> xs;
  Strings want;
  bool present = false;  // checked in by presence a minute before
};

TEST_F(CrossingsTest, SidesAreConfirmedByThreePointsAndOnlyChangesCount) {
  const float i = kIn, o = kOut, b = kBetweenX;
  const std::vector<WalkCase> cases = {
      // Seen inside first: no "in"; out (3) and back (3): one "in" at the
      // first of those inside points.
      {"first side inside", false, "in", {i, i, i, o, o, o, i, i, i}, {"in@6/zone"}},
      {"two stray points reset the run", false, "in", {o, o, o, i, i, o, i, i, o}, {}},
      {"out is made leaving", false, "both", {i, i, i, o, o, o}, {"out@3/zone"}},
      {"direction out ignores entering", false, "out", {o, o, o, i, i, i}, {}},
      {"any: one seen however often", false, "any", {i, i, i, o, o, o, i, i, i}, {"seen@0/zone"}},
      {"any: never inside, nothing", false, "any", {o, o, o, o}, {}},
      // Doors: out, between, in within the window of 10 s.
      {"door in", true, "any", {o, o, o, b, b, i, i, i}, {"in@5/door"}},
      {"door in and out", true, "both", {o, o, o, b, i, i, i, b, o, o, o}, {"in@4/door", "out@8/door"}},
      {"door direction in: leaving is nothing", true, "in", {o, o, o, i, i, i, o, o, o}, {"in@3/door"}},
      {"door direction out: only leaving",
       true,
       "out",
       {o, o, o, i, i, i, o, o, o},
       {"in@-60/presence", "out@6/door"},
       true},
      {"door: first side makes nothing", true, "any", {i, i, i}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A person and an hour of their own, so no case sees another's rows.
    const std::string person = "per_00000000000000" + std::to_string(10 + n);
    TrackState st = st_;
    st.person = person;
    t_ms_ = kTen + 3'600'000LL * n++;
    const int64_t start = t_ms_;
    points_ = {c.door ? DoorPoint(c.direction) : ZonePoint(c.direction)};
    if (c.present) {
      auto l = state_->Lock();
      store::Event ev = *st.ev;
      ev.person_id = person;
      ASSERT_FALSE(presence_->ApplyAuto(l, points_[0], ev, person, "in", "presence", start - 60'000).error);
    }
    Walk(c.xs, &st);
    EXPECT_EQ(Rows(person, start), c.want);
  }
}

TEST_F(CrossingsTest, TheDoorWindowHoldsItsLastMillisecond) {
  points_ = {DoorPoint("any")};
  for (const int64_t gap : {10'000, 10'001}) {
    SCOPED_TRACE(gap);
    TrackState st = st_;
    st.person = "per_000000000000" + std::to_string(gap);
    t_ms_ = kTen;
    Walk({kOut, kOut, kOut}, &st);
    const int64_t last_out = t_ms_ - 1000;
    t_ms_ = last_out + gap;
    Walk({kIn, kIn, kIn}, &st);
    EXPECT_EQ(Rows(st.person, last_out), gap == 10'000 ? Strings{"in@10/door"} : Strings{});
  }
}

TEST_F(CrossingsTest, APointInBothDoorZonesCountsAsInside) {
  points_ = {DoorPoint("any", "wide")};
  Walk({kOut, kOut, kOut, kBoth, kBoth, kBoth});
  EXPECT_EQ(Rows(), Strings{"in@3/door"});
}

TEST_F(CrossingsTest, CrossingsWaitForThePersonAndKeepTheirTimes) {
  TrackState st;
  st.ev = Ev("evt_00000000000000a1");
  points_ = {ZonePoint("both")};
  Walk({kOut, kOut, kOut, kIn, kIn, kIn, kOut, kOut, kOut}, &st);
  EXPECT_TRUE(Rows().empty());
  ASSERT_EQ(st.cross.at(points_[0].id).pending.size(), 2u);
  st.person = testing::kPerson;
  st.groups = {"grp_f"};
  Walk({}, &st);  // the update that names the person
  EXPECT_EQ(Rows(), (Strings{"in@3/zone", "out@6/zone"}));
  EXPECT_TRUE(st.cross.at(points_[0].id).pending.empty());
}

TEST_F(CrossingsTest, AnUnnamedTrackKeepsOnlyTheNewestCrossings) {
  TrackState st;
  points_ = {ZonePoint("both")};
  for (size_t n = 0; n < kMaxPendingCrossings + 4; ++n) Walk({kOut, kOut, kOut, kIn, kIn, kIn}, &st);
  const auto& pending = st.cross.at(points_[0].id).pending;
  ASSERT_EQ(pending.size(), kMaxPendingCrossings);
  EXPECT_EQ(pending.back().at_ms, t_ms_ - 3000);
}

TEST_F(CrossingsTest, NothingIsWrittenOutsideTheScheduleTheGroupsOrWithoutAnEvent) {
  checkin::Point night = ZonePoint("in");
  night.schedule = rules::Schedule{.from = "22:00", .to = "23:00"};  // kTen is 10:00 UTC
  checkin::Point staff = ZonePoint("in");
  staff.id = "cpt_00000000000000z2";
  staff.groups = {"grp_00000000000000aa"};
  points_ = {night, staff};
  Walk({kOut, kOut, kOut, kIn, kIn, kIn});
  TrackState no_event = st_;
  no_event.ev.reset();
  points_ = {ZonePoint("in")};
  Walk({kOut, kOut, kOut, kIn, kIn, kIn}, &no_event);
  EXPECT_TRUE(Rows().empty());
}

TEST_F(CrossingsTest, PointsOnZonesThatAreGoneOrOnOtherCamerasAreSkipped) {
  checkin::Point gone = ZonePoint("in");
  gone.zones = {{"c1", "porch"}};
  gone.zone_id = "porch";
  checkin::Point elsewhere = ZonePoint("in");
  elsewhere.id = "cpt_00000000000000z3";
  elsewhere.cameras = {"c1", "c2"};
  elsewhere.zones = {{"c2", "mat"}};  // and zone_id "mat": the map wins
  checkin::Point door_gone = DoorPoint("any", "attic");
  checkin::Point two_cameras = DoorPoint("any");
  two_cameras.id = "cpt_00000000000000d2";
  two_cameras.outside_did = "c1";
  two_cameras.inside_did = "c2";
  points_ = {gone, elsewhere, door_gone, two_cameras};
  Walk({kOut, kOut, kOut, kIn, kIn, kIn});
  EXPECT_TRUE(Rows().empty());
  EXPECT_TRUE(st_.cross.empty()) << "no record for a point that is not watched";
  // Not a number is outside every zone and never confirms a crossing.
  points_ = {ZonePoint("in")};
  Walk({kOut, kOut, kOut, std::nanf(""), std::nanf(""), std::nanf("")});
  EXPECT_TRUE(Rows().empty());
}

TEST_F(CrossingsTest, TheTrackFeedHandsEveryReportOverAndForgetsAnEndedTrack) {
  TrackFeed feed(TrackFeedOptions{
      .store = store_.get(),
      .clock = &clock_,
      .zone_track = {},
      .crossings = [this](TrackState& st, const analysis::TrackPath& r) { crossings_->Update(st, r); }});
  points_ = {ZonePoint("in")};
  const auto report = [&](std::vector<float> xs, const std::string& person, bool ended) {
    analysis::TrackPath r{.event_id = "evt_00000000000000a1", .did = "c1", .track_id = 7, .person_id = person};
    if (!person.empty()) r.groups = {"grp_f"};
    for (float x : xs) {
      r.points.push_back({.ts_ms = t_ms_, .x = x, .y = 0.5f, .box = {}});
      t_ms_ += 1000;
    }
    r.ended = ended;
    feed.Take(r);
  };
  store::PutEvent(*store_, Ev("evt_00000000000000a1"));
  report({kOut, kOut, kOut, kIn, kIn, kIn}, "", true);  // ends unnamed: lost
  EXPECT_EQ(feed.Tracks(), 0u);
  report({kOut, kOut, kOut, kIn, kIn, kIn}, "", false);
  report({}, testing::kPerson, false);
  EXPECT_EQ(Rows(), Strings{"in@9/zone"});
}

}  // namespace
}  // namespace tavrel::worker
