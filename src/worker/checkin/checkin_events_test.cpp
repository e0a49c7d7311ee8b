// Check-ins from published events of known people, on a real store.
#include "worker/checkin/checkin_events.h"

#include <gtest/gtest.h>

#include <limits>

#include "testkit/log_capture.h"
#include "worker/checkin/presence_testing.h"

namespace tavrel::worker {
namespace {

using testing::kMin;
using testing::kPerson;
using testing::kTen;

class CheckinEventsTest : public testing::PresenceTest {
 protected:
  void SetUp() override {
    PresenceTest::SetUp();
    events_ = std::make_unique<CheckinEvents>(CheckinEventsOptions{
        .presence = presence_.get(),
        .points = [this] { return points_; },
        .remember_identified = [this](const store::Event& ev) { remembered_.push_back(ev.id); },
        .person_name = [](const std::string&) { return std::string(testing::kName); },
        .sight = [this](const std::vector<checkin::Point>&, const store::Event& ev,
                        const std::vector<int64_t>& times) { sighted_.emplace_back(ev.id, times); }});
    points_ = {point_};
  }
  void TearDown() override {
    events_.reset();
    PresenceTest::TearDown();
  }
  // Stores the event and publishes it.
  void Publish(const store::Event& ev) {
    store::PutEvent(*store_, ev);
    events_->Observe(ev.id);
  }
  Generated Gen(const checkin::Point& p, const store::Event& ev, const std::string& kind = "seen") {
    auto l = state_->Lock();
    return events_->Generate(l, kind, ev.end_ms, testing::kName, 0.75, p, ev);
  }

  std::unique_ptr<CheckinEvents> events_;
  std::vector<checkin::Point> points_;
  std::vector<std::string> remembered_;
  std::vector<std::pair<std::string, std::vector<int64_t>>> sighted_;
};

TEST_F(CheckinEventsTest, AnEventPublishedThreeTimesMakesOneSeenCheckin) {
  store::Event ev = Ev("evt_0000000000000001");
  ev.open = true;
  Publish(ev);
  ev.end_ms += 5000;
  Publish(ev);
  ev.open = false;
  Publish(ev);
  ASSERT_EQ(Rows("checkins"), 1);
  EXPECT_EQ(Int("SELECT at_ms FROM checkins"), kTen) << "stamped by the first publication taken up";
  EXPECT_EQ(Text("SELECT method FROM checkins"), "zone");
  EXPECT_EQ(Text("SELECT kind FROM checkins"), "seen");
  ASSERT_EQ(hub_.got.size(), 1u);
  EXPECT_EQ(hub_.got[0].second, "new");
  EXPECT_EQ(hub_.got[0].first["type"], "checkin");
  EXPECT_EQ(zone_calls_, 1);
  EXPECT_EQ(rules_.size(), 1u);
  EXPECT_EQ(sighted_.size(), 1u) << "a repeat within the hour is ignored entirely";
  EXPECT_EQ(sighted_[0].second, std::vector<int64_t>{kTen});
  EXPECT_EQ(Rec().state, "present");
  EXPECT_EQ(Int("SELECT count FROM checkin_days WHERE day = '2026-03-10'"), 1);

  // Past the hour it is taken up again, and the event's check-in stops a second row.
  clock_.Advance(std::chrono::milliseconds(3'600'001));
  Publish(ev);
  EXPECT_EQ(Rows("checkins"), 1);
  EXPECT_EQ(sighted_.size(), 2u);
}

TEST_F(CheckinEventsTest, EventsThatNameNobodyOrAreOfAnotherKindOrTimeMakeNothing) {
  store::Event nobody = Ev("evt_0000000000000002");
  nobody.person_id.clear();
  store::Event other = Ev("evt_0000000000000003");
  other.kind = "person_unknown";
  store::Event zero = Ev("evt_0000000000000004", 0.9f, 0);
  store::Event far = Ev("evt_0000000000000005", 0.9f, int64_t{1} << 62);
  store::Event outside = Ev("evt_0000000000000006");
  outside.group_ids = {"grp_other"};
  for (const auto& ev : {nobody, other, zero, far, outside}) Publish(ev);
  events_->Observe("evt_gone");
  EXPECT_EQ(Rows("checkins") + Rows("checkin_pending"), 0);
  EXPECT_TRUE(hub_.got.empty());
  EXPECT_EQ(remembered_, std::vector<std::string>{outside.id});
  EXPECT_EQ(sighted_.size(), 1u) << "the person outside the point's groups is still sighted";

  // Not remembered as taken up: the same event naming a person counts.
  nobody.person_id = kPerson;
  Publish(nobody);
  EXPECT_EQ(Rows("checkins"), 1);
}

TEST_F(CheckinEventsTest, DoubtfulSightingsMakeOnePendingItemAWindow) {
  point_.dedupe_minutes = 5;
  points_ = {point_};
  Publish(Ev("evt_0000000000000007", 0.74f));
  Publish(Ev("evt_0000000000000008", 0.74f, kTen + 2 * kMin));
  EXPECT_EQ(Rows("checkin_pending"), 1);
  // A confidence that is not a number is doubtful, not confident.
  const Generated nan = Gen(point_, Ev("evt_0000000000000009", std::numeric_limits<float>::quiet_NaN()), "in");
  EXPECT_FALSE(nan.c);
  EXPECT_EQ(Rows("checkin_pending"), 2);
  Exec("DELETE FROM checkin_pending WHERE kind = 'in'");
  EXPECT_EQ(Rows("checkins"), 0);
  EXPECT_EQ(Text("SELECT method FROM checkin_pending"), "");
  EXPECT_TRUE(hub_.got.empty());
  const store::PendingCheckin p = store::GetPending(*store_, Text("SELECT id FROM checkin_pending"));
  EXPECT_EQ(presence_->PendingJSON(p)["method"], "zone");
  EXPECT_EQ(presence_->PendingJSON(p)["person"], testing::kName);

  Publish(Ev("evt_000000000000000a", 0.75f, kTen + 4 * kMin));
  EXPECT_EQ(Rows("checkins"), 1) << "a confidence equal to the threshold checks in";
}

TEST_F(CheckinEventsTest, TheDedupeWindowOfOneAndTwoCameraPoints) {
  struct Case {
    std::vector<std::string> cameras;
    int64_t dedupe_minutes;
    std::string other_kind;   // the earlier check-in's kind
    std::string other_point;  // the earlier check-in's point
    int64_t after_ms;         // the second sighting after the first
    bool written;
  } cases[] = {
      {{"c1"}, 5, "seen", "", 5 * kMin - 1000, false},
      {{"c1"}, 5, "seen", "", 5 * kMin, false},
      {{"c1"}, 5, "seen", "", 5 * kMin + 1, true},
      {{"c1"}, 5, "seen", "", -kMin, true},  // one-camera windows look back only
      {{"c1"}, 5, "in", "", kMin, true},
      {{"c1"}, 5, "seen", "cpt_other", kMin, true},
      {{"c1", "c2"}, 0, "seen", "", 30'000, false},
      {{"c1", "c2"}, 0, "seen", "", -30'000, false},
      {{"c1", "c2"}, 0, "seen", "", 30'001, true},
      {{"c1", "c2"}, 2, "seen", "", -2 * kMin, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.cameras.size()) + " cameras, +" + std::to_string(c.after_ms) + " " + c.other_kind +
                 " " + c.other_point);
    store::ClearCheckins(*store_);
    checkin::Point p = point_;
    p.cameras = c.cameras;
    p.dedupe_minutes = c.dedupe_minutes;
    Row("chk_earlier", c.other_kind, kTen, "auto", "zone");
    if (!c.other_point.empty()) Exec("UPDATE checkins SET point_id = ?", c.other_point);
    const Generated g = Gen(p, Ev("evt_second", 0.9f, kTen + c.after_ms));
    ASSERT_FALSE(g.error);
    EXPECT_EQ(g.c.has_value(), c.written);
    EXPECT_EQ(Rows("checkins"), c.written ? 2 : 1);
  }
}

TEST_F(CheckinEventsTest, AFailedWriteIsLoggedWithoutTheNameAndTheNextPointStillRuns) {
  checkin::Point second = point_;
  second.id = "cpt_0000000000000002";
  points_ = {point_, second};
  Exec(
      "CREATE TRIGGER no_first BEFORE INSERT ON checkins WHEN NEW.point_id = 'cpt_0000000000000001' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  testkit::LogCapture logs;
  Publish(Ev("evt_000000000000000b"));
  const auto lines = logs.With({"check-in not written", "cpt_0000000000000001"});
  EXPECT_EQ(lines.size(), 1u);
  for (const auto& l : logs.Lines()) EXPECT_EQ(l.find("Secretname"), std::string::npos) << l;
  EXPECT_EQ(Rows("checkins"), 1);
  EXPECT_EQ(Text("SELECT point_id FROM checkins"), second.id);
  EXPECT_EQ(hub_.got.size(), 1u);
}

TEST_F(CheckinEventsTest, ASeenWhileMaybeLeftDropsTheProvisionalOutAndSaysSo) {
  ASSERT_TRUE(Auto("in", "presence", kTen - 10 * kMin).written);
  Row("chk_prov", "out", kTen - 5 * kMin, "auto", "presence", true);
  {
    auto l = state_->Lock();
    PersonDay& r = presence_->Day(l, kPerson);
    r.state = "maybe_left";
    r.out_id = "chk_prov";
  }
  Publish(Ev("evt_000000000000000c"));
  EXPECT_EQ(Int("SELECT count(*) FROM checkins WHERE id = 'chk_prov'"), 0);
  ASSERT_EQ(hub_.got.size(), 2u);
  EXPECT_EQ(hub_.got[0].second, "delete");
  EXPECT_EQ(hub_.got[0].first["id"], "chk_prov");
  EXPECT_EQ(hub_.got[1].second, "new");
  EXPECT_EQ(Rec().state, "present");
}

TEST_F(CheckinEventsTest, TheTakenUpMapIsBounded) {
  events_ = std::make_unique<CheckinEvents>(
      CheckinEventsOptions{.presence = presence_.get(), .points = [this] { return points_; }, .max_done = 3});
  for (int i = 0; i < 4; ++i) store::PutEvent(*store_, Ev("evt_" + std::to_string(i), 0.9f, kTen + i * 10 * kMin));
  for (int i = 0; i < 4; ++i) events_->Observe("evt_" + std::to_string(i));
  EXPECT_EQ(Rows("checkins"), 4);
  // The oldest went first: published again it reaches the points (and the
  // event's own check-in stops a second row); a remembered one does not.
  store::ClearCheckins(*store_);
  events_->Observe("evt_3");
  EXPECT_EQ(Rows("checkins"), 0);
  events_->Observe("evt_0");
  EXPECT_EQ(Rows("checkins"), 1);
}

}  // namespace
}  // namespace tavrel::worker
