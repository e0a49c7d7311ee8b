// The automatic check-in writer and the presence moves, on a real store.
#include "worker/checkin/presence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "checkin/labels.h"
#include "testkit/log_capture.h"
#include "worker/checkin/presence_testing.h"

namespace tavrel::worker {
namespace {

using testing::kMin;
using testing::kPerson;
using testing::kTen;

class PresenceAutoTest : public testing::PresenceTest {};

// A first automatic in, then a second at a later time: which replaces.
TEST_F(PresenceAutoTest, AStrongerInReplacesAWeakerOneWithinTenMinutes) {
  struct Case {
    const char* first;
    const char* first_source;
    const char* second;
    int64_t after_ms;
    bool replaced;
  } cases[] = {
      {"presence", "auto", "door", 5 * kMin, true},
      {"presence", "auto", "door", 600'000, true},
      {"presence", "auto", "door", 600'001, false},
      {"door", "auto", "door", kMin, false},
      {"door", "auto", "presence", kMin, false},
      {"door", "auto", "gesture", kMin, true},
      {"", "auto", "gesture", kMin, true},  // an empty automatic method ranks as "zone"
      {"", "auto", "door", kMin, false},
      {"manual", "manual", "gesture", kMin, false},
      {"", "manual", "gesture", kMin, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + "/" + c.first_source + " -> " + c.second + " +" + std::to_string(c.after_ms));
    store::ClearCheckins(*store_);
    state_->PeopleOf(state_->Lock()).reset();
    const store::Checkin first = Row("chk_first", "in", kTen, c.first_source, c.first);
    {
      auto l = state_->Lock();
      presence_->ManualState(l, first);
    }
    ASSERT_EQ(Rec().in_id, "chk_first");
    const AutoResult r = Auto("in", c.second, kTen + c.after_ms);
    ASSERT_FALSE(r.error);
    EXPECT_FALSE(r.review);
    EXPECT_EQ(r.written.has_value(), c.replaced);
    EXPECT_EQ(Rows("checkins"), 1);
    if (c.replaced) {
      EXPECT_EQ(r.written->deleted, std::vector<std::string>{"chk_first"});
      EXPECT_EQ(r.written->replaced, std::string(ResolvedMethod(c.first, c.first_source)));
      EXPECT_EQ(Rec().in_id, r.written->c.id);
      EXPECT_EQ(Rec().since_ms, kTen) << "the session began with the first in";
      EXPECT_EQ(Text("SELECT method FROM checkins"), c.second);
    } else {
      EXPECT_EQ(Rec().in_id, "chk_first");
    }
  }
}

TEST_F(PresenceAutoTest, AFailedWriteOfTheStrongerCheckinKeepsTheOldRowAndPresence) {
  ASSERT_FALSE(Auto("in", "presence", kTen).error);
  const std::string first = Rec().in_id;
  Exec(
      "CREATE TRIGGER no_door BEFORE INSERT ON checkins WHEN NEW.method = 'door' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END");
  const AutoResult r = Auto("in", "door", kTen + kMin);
  EXPECT_TRUE(r.error);
  EXPECT_FALSE(r.written);
  EXPECT_EQ(Text("SELECT id FROM checkins"), first) << "the old row stays";
  EXPECT_EQ(Rows("checkins"), 1);
  EXPECT_EQ(Rec().in_id, first);
  EXPECT_EQ(Rec().state, "present");
}

TEST_F(PresenceAutoTest, ACheckinItsPresenceRowAndItsDaysLandTogether) {
  // A failing day write takes the check-in and the presence row with it.
  Exec("CREATE TRIGGER no_days BEFORE INSERT ON checkin_days BEGIN SELECT RAISE(ABORT, 'injected'); END");
  const AutoResult r = Auto("in", "presence", kTen);
  EXPECT_TRUE(r.error);
  EXPECT_FALSE(r.written);
  EXPECT_EQ(Rows("checkins"), 0);
  EXPECT_EQ(Rows("checkin_presence"), 0);
  EXPECT_EQ(Rec().state, "absent");
  Exec("DROP TRIGGER no_days");
  ASSERT_FALSE(Auto("in", "presence", kTen).error);
  EXPECT_EQ(Rows("checkins"), 1);
  EXPECT_EQ(Rows("checkin_presence"), 1);
  EXPECT_EQ(Rows("checkin_days"), 1);
  EXPECT_EQ(Rec().state, "present");
}

TEST_F(PresenceAutoTest, DoubtfulConfidencesGoToReviewOnceAWindow) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    double threshold;
    float confidence;
    bool review;
  } cases[] = {
      {0.75, 0.74f, true}, {0.75, 0.75f, false}, {0.7, 0.7f, true},  // 0.7f lies below 0.7
      {0.75, nan, true},   {0.75, inf, true},    {0.0, -inf, true}, {0.0, 0.0f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.threshold) + " vs " + std::to_string(c.confidence));
    store::ClearCheckins(*store_);
    state_->PeopleOf(state_->Lock()).reset();
    state_->SaveSettings({.threshold = c.threshold});
    const AutoResult r = Auto("seen", "presence", kTen, c.confidence);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.review, c.review);
    EXPECT_EQ(Rows("checkin_pending"), c.review ? 1 : 0);
    EXPECT_EQ(Rows("checkins"), c.review ? 0 : 1);
    EXPECT_EQ(Rec().state, c.review ? "absent" : "present") << "review items never move presence";
  }
}

TEST_F(PresenceAutoTest, AReviewItemIsDedupedForAtLeastAMinute) {
  point_.dedupe_minutes = 0;
  ASSERT_TRUE(Auto("in", "door", kTen, 0.5f).review);
  EXPECT_TRUE(Auto("in", "door", kTen + kMin, 0.5f).review);
  EXPECT_EQ(Rows("checkin_pending"), 1) << "within the smallest window, both ends included";
  Auto("in", "door", kTen + kMin + 1, 0.5f);
  Auto("out", "door", kTen + kMin + 1, 0.5f);
  EXPECT_EQ(Rows("checkin_pending"), 3) << "past the window, and another kind";
  EXPECT_EQ(Text("SELECT method FROM checkin_pending LIMIT 1"), "door");
  const std::string id = Text("SELECT id FROM checkin_pending LIMIT 1");
  EXPECT_EQ(state_->Unseal(checkin::kLabelPendingName, id, Text("SELECT person_name FROM checkin_pending LIMIT 1")),
            testing::kName);
}

// Moves of the record after written, edited and deleted check-ins.
TEST_F(PresenceAutoTest, TheRecordMovesAsTheStateTableSays) {
  // absent -> present by an automatic in.
  const AutoResult in = Auto("in", "presence", kTen);
  ASSERT_TRUE(in.written && !in.error);
  PersonDay d = Rec();
  EXPECT_EQ(d.state, "present");
  EXPECT_EQ(d.since_ms, kTen);
  EXPECT_EQ(d.in_id, in.written->c.id);
  EXPECT_EQ(Text("SELECT state FROM checkin_presence"), "present") << "saved";

  // present -> present by a seen: the in moves, the start stays.
  const AutoResult seen = Auto("seen", "zone", kTen + 20 * kMin);
  d = Rec();
  EXPECT_EQ(d.state, "present");
  EXPECT_EQ(d.since_ms, kTen);
  EXPECT_EQ(d.in_id, seen.written->c.id);
  EXPECT_EQ(d.last_seen_ms, kTen + 20 * kMin);

  // present -> maybe_left as the presence step leaves it: a provisional out.
  Row("chk_prov", "out", kTen + 21 * kMin, "auto", "presence", true);
  {
    auto l = state_->Lock();
    PersonDay& r = presence_->Day(l, kPerson);
    r.state = "maybe_left";
    r.out_id = "chk_prov";
    r.since_ms = kTen + 21 * kMin;
  }
  // maybe_left -> present by an automatic in: revived, no row written.
  const AutoResult back = Auto("in", "door", kTen + 25 * kMin);
  ASSERT_TRUE(back.written && !back.error);
  EXPECT_TRUE(back.written->c.id.empty());
  EXPECT_EQ(back.written->deleted, std::vector<std::string>{"chk_prov"});
  d = Rec();
  EXPECT_EQ(d.state, "present");
  EXPECT_EQ(d.since_ms, kTen + 20 * kMin) << "from the session's in";
  EXPECT_TRUE(d.out_id.empty());
  EXPECT_EQ(Rows("checkins"), 2);

  // maybe_left -> present by a user in: the provisional out goes, the start stays.
  Row("chk_prov2", "out", kTen + 30 * kMin, "auto", "presence", true);
  {
    auto l = state_->Lock();
    PersonDay& r = presence_->Day(l, kPerson);
    r.state = "maybe_left";
    r.out_id = "chk_prov2";
    r.since_ms = kTen + 30 * kMin;
    EXPECT_EQ(presence_->ManualState(l, Row("chk_user", "in", kTen + 31 * kMin, "manual", "manual")),
              std::vector<std::string>{"chk_prov2"});
  }
  d = Rec();
  EXPECT_EQ(d.state, "present");
  EXPECT_EQ(d.since_ms, kTen + 30 * kMin);
  EXPECT_EQ(d.in_id, "chk_user");

  // any -> absent by an out.
  const AutoResult out = Auto("out", "door", kTen + 40 * kMin);
  d = Rec();
  EXPECT_EQ(d.state, "absent");
  EXPECT_EQ(d.since_ms, kTen + 40 * kMin);
  EXPECT_EQ(d.out_id, out.written->c.id);

  // absent: a second automatic out of no higher rank writes nothing.
  EXPECT_FALSE(Auto("out", "door", kTen + 41 * kMin).written);

  // Deleting the record's out clears it and keeps the state.
  {
    auto l = state_->Lock();
    presence_->CheckinGone(l, nullptr, out.written->c);
  }
  d = Rec();
  EXPECT_EQ(d.state, "absent");
  EXPECT_TRUE(d.out_id.empty());
}

TEST_F(PresenceAutoTest, EditsAndDeletionsMoveOnlyTheirOwnRecord) {
  ASSERT_TRUE(Auto("in", "presence", kTen).written);
  const store::Checkin in = store::GetCheckin(*store_, Rec().in_id);
  const store::Checkin prov = Row("chk_prov", "out", kTen + 5 * kMin, "auto", "presence", true);
  const store::Checkin other = Row("chk_other", "seen", kTen, "manual", "manual");
  {
    auto l = state_->Lock();
    PersonDay& r = presence_->Day(l, kPerson);
    r.state = "maybe_left";
    r.out_id = prov.id;
    // Another check-in edited or deleted changes nothing.
    presence_->CheckinGone(l, &other, other);
    presence_->CheckinGone(l, nullptr, other);
    EXPECT_EQ(r.state, "maybe_left");
    // Deleting the in clears it; the state stays.
    presence_->CheckinGone(l, nullptr, in);
    EXPECT_TRUE(r.in_id.empty());
    EXPECT_EQ(r.state, "maybe_left");
    // Editing the provisional out confirms the departure at its new time.
    store::Checkin edited = prov;
    edited.at_ms = kTen + 7 * kMin;
    presence_->CheckinGone(l, &edited, prov);
    EXPECT_EQ(r.state, "absent");
    EXPECT_EQ(r.since_ms, kTen + 7 * kMin);
  }
  EXPECT_EQ(Text("SELECT state FROM checkin_presence"), "absent");
}

TEST_F(PresenceAutoTest, AUserCheckinSupersedesAWeakerAutomaticOneButNotAnOlderState) {
  ASSERT_TRUE(Auto("in", "presence", kTen - 60 * kMin).written);  // present since 09:00
  const std::string auto_in = Rec().in_id;
  {
    auto l = state_->Lock();
    // A user out at 08:00 entered late changes nothing.
    EXPECT_TRUE(presence_->ManualState(l, Row("chk_late", "out", kTen - 120 * kMin, "manual", "manual")).empty());
    EXPECT_EQ(presence_->Day(l, kPerson).state, "present");
    // A user in supersedes the automatic presence in, however far apart.
    EXPECT_EQ(presence_->ManualState(l, Row("chk_user", "in", kTen + 120 * kMin, "manual", "manual")),
              std::vector<std::string>{auto_in});
    EXPECT_EQ(presence_->Day(l, kPerson).in_id, "chk_user");
  }
  EXPECT_EQ(Int("SELECT count(*) FROM checkins WHERE id = ?", auto_in), 0);
}

TEST_F(PresenceAutoTest, AFailedLoadIsRetriedAndNeverSavesAbsentOverStoredRows) {
  store::PutPresence(*store_, {.person_key = kPerson, .state = "present", .since_ms = kTen - kMin, .in_id = "chk_x"});
  Exec("ALTER TABLE checkin_presence RENAME TO presence_away");
  testkit::LogCapture logs;
  const AutoResult r = Auto("seen", "zone", kTen);
  EXPECT_TRUE(r.error);
  EXPECT_EQ(Rows("checkins"), 0) << "nothing written while presence is unknown";
  EXPECT_EQ(logs.With({"presence not loaded"}).size(), 1u);
  Exec("ALTER TABLE presence_away RENAME TO checkin_presence");
  ASSERT_FALSE(Auto("seen", "zone", kTen).error);
  const PersonDay d = Rec();
  EXPECT_EQ(d.state, "present");
  EXPECT_EQ(d.since_ms, kTen - kMin) << "the stored session goes on";
}

TEST_F(PresenceAutoTest, StoredRowsOfUnknownStatesCountAsAbsent) {
  store::PutPresence(*store_, {.person_key = kPerson, .state = "levitating", .since_ms = 5, .updated_ms = 7});
  const PersonDay d = Rec();
  EXPECT_EQ(d.state, "absent");
  EXPECT_EQ(d.flushed_ms, 7);
}

TEST_F(PresenceAutoTest, ForgettingAPersonDropsTheirPresence) {
  ASSERT_TRUE(Auto("in", "presence", kTen).written);
  ASSERT_EQ(Rec().state, "present");
  state_->ForgetPerson(kPerson, true);
  EXPECT_EQ(Rec().state, "absent");
  EXPECT_TRUE(Rec().in_id.empty());
  EXPECT_EQ(Rows("checkin_presence"), 0);
}

TEST_F(PresenceAutoTest, AnnouncingPublishesDeletionsThenTheNewCheckinAndRunsTheFollowUps) {
  ASSERT_TRUE(Auto("in", "presence", kTen).written);
  const AutoResult r = Auto("in", "door", kTen + kMin);
  ASSERT_TRUE(r.written);
  presence_->Announce({std::nullopt, r.written});
  ASSERT_EQ(hub_.got.size(), 2u);
  EXPECT_EQ(hub_.got[0].second, "delete");
  EXPECT_EQ(hub_.got[0].first, json::Json({{"type", "checkin"}, {"id", r.written->deleted[0]}, {"deleted", true}}));
  EXPECT_EQ(hub_.got[1].second, "new");
  const json::Json& j = hub_.got[1].first;
  EXPECT_EQ(j["type"], "checkin");
  EXPECT_EQ(j["id"], r.written->c.id);
  EXPECT_EQ(j["person"], testing::kName);
  EXPECT_EQ(j["method"], "door");
  EXPECT_EQ(j.size(), 15u);
  EXPECT_EQ(zone_calls_, 1);
  EXPECT_EQ(greet_calls_, 1);
  EXPECT_EQ(rules_, std::vector<std::string>{"presence"});
}

TEST_F(PresenceAutoTest, RulesRunOnlyForTimelyCheckinsAndProvisionalOnesHaveNoFollowUps) {
  struct Case {
    int64_t at_ms;
    bool provisional;
    bool rules;
  } cases[] = {
      {kTen - 10 * kMin, false, true}, {kTen - 10 * kMin - 1, false, false}, {kTen - 11 * kMin, false, false},
      {kTen + 60'000, false, true},    {kTen + 60'001, false, false},        {kTen, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.at_ms - kTen));
    rules_.clear();
    zone_calls_ = 0;
    hub_.got.clear();
    presence_->CheckinCreatedAs("", 0,
                                {.c = {.id = "chk_a", .at_ms = c.at_ms, .provisional = c.provisional}, .p = point_});
    EXPECT_EQ(hub_.got.size(), 1u) << "published either way";
    EXPECT_EQ(rules_.size(), c.rules ? 1u : 0u);
    EXPECT_EQ(zone_calls_, c.provisional ? 0 : 1);
  }
  hub_.fail = true;
  testkit::LogCapture logs;
  presence_->CheckinCreatedAs("", 0, {.c = {.id = "chk_b", .at_ms = kTen}, .p = point_});
  EXPECT_EQ(rules_.size(), 1u) << "a refused publication does not stop the follow-ups";
}

TEST_F(PresenceAutoTest, DaysAreRewrittenFromTwoDaysBeforeTheChange) {
  const int64_t day = 86'400'000;
  for (const char* d : {"2026-03-06", "2026-03-07", "2026-03-08", "2026-03-09"}) {
    store::ReplaceCheckinDays(*store_, kPerson, d, {{.person_key = kPerson, .day = d, .count = 99}});
  }
  Row("chk_in", "in", kTen - 2 * day, "manual", "manual");
  Row("chk_out", "out", kTen - 2 * day + 60 * kMin, "manual", "manual");
  Row("chk_prov", "in", kTen - day, "auto", "presence", true);
  {
    auto l = state_->Lock();
    presence_->RecomputeDays(l, kPerson, {kTen + day, kTen});
  }
  EXPECT_EQ(Int("SELECT count FROM checkin_days WHERE day = '2026-03-06'"), 99) << "D-4 untouched";
  EXPECT_EQ(Int("SELECT count FROM checkin_days WHERE day = '2026-03-07'"), 99) << "D-3 untouched";
  EXPECT_EQ(Int("SELECT count FROM checkin_days WHERE day = '2026-03-08'"), 2);
  EXPECT_EQ(Int("SELECT present_ms FROM checkin_days WHERE day = '2026-03-08'"), 60 * kMin);
  EXPECT_EQ(Int("SELECT count(*) FROM checkin_days WHERE day = '2026-03-09'"), 0) << "provisional rows stay out";
}

}  // namespace
}  // namespace tavrel::worker
