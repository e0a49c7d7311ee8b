#include "store/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/review.h"
#include "store/test_fixture.h"
#include "store/test_rows.h"
#include "testkit/error_text.h"

namespace tavrel::store {
namespace {

using testing::StoreTest;
using testing::ThrowsNotFound;
using testkit::ErrorText;

Event Ev(std::string id, int64_t start, std::string did = "c1", bool open = false) {
  Event e;
  e.id = std::move(id);
  e.kind = "person_any";
  e.did = std::move(did);
  e.start_ms = start;
  e.end_ms = start + 10;
  e.open = open;
  e.updated_ms = start + 10;
  return e;
}

std::vector<std::string> Ids(const std::vector<Event>& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back(e.id);
  return out;
}

TEST_F(StoreTest, PutEventKeepsFirstWrittenFields) {
  Event e = Ev("evt_1", 100);
  e.group_ids = {"g1"};
  e.person_id = "per_1";
  e.snapshot = "events/a.jpg";
  e.confidence = 0.9f;
  e.track_id = UINT64_MAX;
  PutEvent(*store_, e);
  SetEventPinned(*store_, "evt_1", true);

  Event again = Ev("evt_1", 999, "c2", true);
  again.kind = "person_known";
  PutEvent(*store_, again);
  Event got = GetEvent(*store_, "evt_1");
  EXPECT_EQ(got.start_ms, 100);
  EXPECT_EQ(got.did, "c1");
  EXPECT_EQ(got.track_id, UINT64_MAX);
  EXPECT_TRUE(got.pinned);
  EXPECT_EQ(got.kind, "person_known");
  EXPECT_TRUE(got.open);
  EXPECT_EQ(got.person_id, "");
  EXPECT_EQ(got.snapshot, "");
  EXPECT_TRUE(got.group_ids.empty());
  EXPECT_EQ(Text("SELECT group_ids FROM events"), "[]");
  Exec("UPDATE events SET group_ids = 'null'");
  EXPECT_TRUE(GetEvent(*store_, "evt_1").group_ids.empty());
  Exec("UPDATE events SET group_ids = '{bad'");
  EXPECT_THROW(GetEvent(*store_, "evt_1"), Error);
  EXPECT_TRUE(ThrowsNotFound([&] { GetEvent(*store_, "evt_x"); }));
  EXPECT_TRUE(ThrowsNotFound([&] { SetEventPinned(*store_, "evt_x", true); }));
}

TEST_F(StoreTest, ListEventsPagesByCursor) {
  for (auto [id, start] :
       std::vector<std::pair<std::string, int64_t>>{{"evt_a", 10}, {"evt_b", 20}, {"evt_c", 20}, {"evt_d", 30}}) {
    PutEvent(*store_, Ev(id, start));
  }
  PutEvent(*store_, Ev("evt_e", 40, "c2"));
  EXPECT_EQ(Ids(ListEvents(*store_, {.limit = 0})), (std::vector<std::string>{"evt_e"}));
  EXPECT_EQ(Ids(ListEvents(*store_, {.did = "c1", .before_ms = 20, .before_id = "evt_c", .limit = 10})),
            (std::vector<std::string>{"evt_b", "evt_a"}));
  EXPECT_EQ(Ids(ListEvents(*store_, {.from_ms = 20, .to_ms = 30, .limit = 10})),
            (std::vector<std::string>{"evt_d", "evt_c", "evt_b"}));
  EXPECT_EQ(Ids(ListEvents(*store_, {.before_ms = 20, .limit = 10})).size(), 5u);  // no id, no cursor
  SetEventPinned(*store_, "evt_a", true);
  EXPECT_EQ(Ids(ListEvents(*store_, {.pinned = true, .limit = 10})), (std::vector<std::string>{"evt_a"}));
  EXPECT_EQ(ListEvents(*store_, {.pinned = false, .limit = 10}).size(), 4u);
}

TEST_F(StoreTest, ExpiryAndDeletion) {
  PutEvent(*store_, Ev("evt_old", 0));    // ends 10
  PutEvent(*store_, Ev("evt_edge", 10));  // ends 20
  PutEvent(*store_, Ev("evt_open", 0, "c", true));
  PutEvent(*store_, Ev("evt_pin", 0));
  SetEventPinned(*store_, "evt_pin", true);
  auto [ids, snaps] = ExpiredEvents(*store_, 20, 10);
  EXPECT_EQ(ids, (std::vector<std::string>{"evt_old"}));
  EXPECT_EQ(snaps, (std::vector<std::string>{""}));

  DeleteEvents(*store_, {"evt_old", "evt_none", "evt_edge"});
  EXPECT_EQ(Int("SELECT count(*) FROM events"), 2);
  CloseOpenEvents(*store_);
  EXPECT_EQ(Int("SELECT count(*) FROM events WHERE open = 1"), 0);
  EXPECT_TRUE(ThrowsNotFound([&] { DeleteEvent(*store_, "evt_none"); }));
  Event withSnap = Ev("evt_s", 1);
  withSnap.snapshot = "events/2024/s.jpg";
  PutEvent(*store_, withSnap);
  EXPECT_EQ(DeleteEvent(*store_, "evt_s"), "events/2024/s.jpg");
}

// Clean-up takes whole displayed events: a kept event keeps its members,
// and a displayed row is never deleted before the rows merged into it.
TEST_F(StoreTest, ExpiryGoesByDisplayedEvent) {
  const auto display = [&](const std::string& id, int64_t start, int64_t review_end, std::vector<std::string> members,
                           bool open_member = false) {
    PutEvent(*store_, Ev(id, start));
    Review r;
    r.event.id = id;
    r.kind = "person_any";
    r.end_ms = review_end;
    PutReview(*store_, r);
    for (size_t i = 0; i < members.size(); ++i) {
      PutEvent(*store_, Ev(members[i], start + 1 + int64_t(i), "c1", open_member && i == 0));
      SetMerged(*store_, members[i], id);
    }
  };
  display("evt_a", 0, 40, {"evt_a1", "evt_a2"});   // goes whole, members first
  display("evt_p", 0, 12, {"evt_p1"});             // pinned: stays whole
  SetEventPinned(*store_, "evt_p", true);
  display("evt_o", 0, 12, {"evt_o1"}, true);       // a member still open
  display("evt_q", 0, 12, {"evt_q1"});             // a member pinned
  SetEventPinned(*store_, "evt_q1", true);
  display("evt_l", 0, 500, {"evt_l1"});            // reviewed as ending later
  PutEvent(*store_, Ev("evt_n", 20));              // never reviewed: its own end, 30
  PutEvent(*store_, Ev("evt_r", 25));              // merged into a row that is gone
  SetMerged(*store_, "evt_r", "evt_gone");

  auto [ids, snaps] = ExpiredEvents(*store_, 100, 10);
  // Rows merged into no displayed event come after the rest.
  EXPECT_EQ(ids, (std::vector<std::string>{"evt_n", "evt_a1", "evt_a2", "evt_a", "evt_r"}));
  // A batch that ends inside a group holds its members, never the head alone.
  EXPECT_EQ(ExpiredEvents(*store_, 100, 3).first, (std::vector<std::string>{"evt_n", "evt_a1", "evt_a2"}));
  EXPECT_EQ(ExpiredEvents(*store_, 100, 4).first, (std::vector<std::string>{"evt_n", "evt_a1", "evt_a2", "evt_a"}));
  DeleteEvents(*store_, {"evt_n", "evt_r", "evt_a1"});
  EXPECT_EQ(ExpiredEvents(*store_, 100, 10).first, (std::vector<std::string>{"evt_a2", "evt_a"}));

  // The cut-off is the review's end, not the rows' own ends.
  EXPECT_TRUE(ExpiredEvents(*store_, 40, 10).first.empty());
  EXPECT_EQ(ExpiredEvents(*store_, 41, 10).first, (std::vector<std::string>{"evt_a2", "evt_a"}));
}

TEST_F(StoreTest, CloseOpenEventsClosesDisplayedEventsToo) {
  PutEvent(*store_, Ev("evt_a", 1, "c1", true));
  PutEvent(*store_, Ev("evt_b", 2, "c1", true));
  PutEvent(*store_, Ev("evt_c", 3, "c1", true));
  // evt_a shows evt_b merged into it; evt_c is displayed alone; evt_b's
  // own review_open (a merged row) is the reviewer's to keep.
  Exec("UPDATE events SET review_kind = 'person_any', review_open = 1 WHERE id IN ('evt_a', 'evt_c')");
  Exec("UPDATE events SET merged_into = 'evt_a', review_kind = 'person_any', review_open = 1 WHERE id = 'evt_b'");
  CloseOpenEvents(*store_);
  EXPECT_EQ(Int("SELECT count(*) FROM events WHERE open = 1"), 0);
  EXPECT_EQ(Int("SELECT review_open FROM events WHERE id = 'evt_a'"), 0);
  EXPECT_EQ(Int("SELECT review_open FROM events WHERE id = 'evt_c'"), 0);
  EXPECT_EQ(Int("SELECT review_open FROM events WHERE id = 'evt_b'"), 1);
}

TEST_F(StoreTest, ListTextThatIsNotUtf8IsAStoreError) {
  Event e = Ev("evt_1", 1);
  e.group_ids = {"ok", "bad \xff"};
  EXPECT_THAT(ErrorText([&] { PutEvent(*store_, e); }), ::testing::StartsWith("store: encode list: "));
  EXPECT_EQ(Int("SELECT count(*) FROM events"), 0);
}

TEST_F(StoreTest, UnlinkPersonMatchesWholeElementsOnly) {
  PutEvent(*store_, Ev("evt_1", 1));
  PutEvent(*store_, Ev("evt_2", 2));
  PutEvent(*store_, Ev("evt_3", 3));
  Exec("UPDATE events SET review_people = '[\"p1\",\"p2\"]', person_id = 'p1' WHERE id = 'evt_1'");
  Exec("UPDATE events SET review_people = '[\"p1\"]' WHERE id = 'evt_2'");
  Exec("UPDATE events SET review_people = '[\"pX1\",\"p_\"]' WHERE id = 'evt_3'");
  // Lists this store never writes: they keep what is not the id and never
  // stop the unlinking half done.
  PutEvent(*store_, Ev("evt_4", 4));
  PutEvent(*store_, Ev("evt_5", 5));
  PutEvent(*store_, Ev("evt_6", 6));
  Exec("UPDATE events SET review_people = '[5,\"p1\",{\"a\":[1]},null]' WHERE id = 'evt_4'");
  Exec("UPDATE events SET review_people = '{\"p\":\"p1\"}', person_id = 'p1' WHERE id = 'evt_5'");
  Exec("UPDATE events SET review_people = 'not json' WHERE id = 'evt_6'");
  Exec(
      "INSERT INTO track_labels (track_id, event_id, did, track, start_ms, end_ms, verdict, person_id, "
      "was_person_id, was_kind, by_device, at_ms) VALUES "
      "('evt_1', 'evt_1', 'c', 1, 1, 2, 'person', 'p1', NULL, 'person_any', 'owner', 1), "
      "('evt_2', 'evt_2', 'c', 1, 1, 2, 'person', 'p2', 'p1', 'person_any', 'owner', 1)");
  UnlinkPerson(*store_, "p1");
  UnlinkPerson(*store_, "p_");
  EXPECT_EQ(Text("SELECT review_people FROM events WHERE id = 'evt_1'"), "[\"p2\"]");
  EXPECT_EQ(Text("SELECT review_people FROM events WHERE id = 'evt_2'"), "[]");
  EXPECT_EQ(Text("SELECT review_people FROM events WHERE id = 'evt_3'"), "[\"pX1\"]");
  EXPECT_EQ(Text("SELECT review_people FROM events WHERE id = 'evt_4'"), "[5,{\"a\":[1]},null]");
  EXPECT_EQ(Text("SELECT review_people FROM events WHERE id = 'evt_5'"), "{\"p\":\"p1\"}");
  EXPECT_EQ(Text("SELECT review_people FROM events WHERE id = 'evt_6'"), "not json");
  EXPECT_EQ(Int("SELECT count(*) FROM events WHERE person_id = 'p1'"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM track_labels"), 1);
  EXPECT_EQ(Text("SELECT was_person_id FROM track_labels"), "<null>");
}

TEST_F(StoreTest, ActionRunsTakeTheirIncidentAndPageByFiring) {
  PutEvent(*store_, Ev("evt_1", 1));
  PutEvent(*store_, Ev("evt_2", 2));
  PutEvent(*store_, Ev("evt_3", 3));
  Exec("INSERT INTO incidents (id, subject_kind, state, opened_ms) VALUES ('inc_1', 'camera', 'open', 1)");
  Exec("UPDATE events SET incident_id = 'inc_1' WHERE id = 'evt_2'");
  // Runs 1, 2 for E1; 3, 5 for E2; 4 for E3; 6 of another rule.
  for (const char* ev : {"evt_1", "evt_1", "evt_2", "evt_3", "evt_2"}) {
    AddActionRun(*store_, {.event_id = ev, .rule_id = "r", .kind = "notify", .ok = true, .at_ms = 5});
  }
  AddActionRun(*store_, {.event_id = "evt_2", .rule_id = "other", .kind = "post", .at_ms = 5});
  AddActionRun(*store_, {.event_id = "chk_1", .kind = "notify", .ok = true, .at_ms = 1});
  EXPECT_EQ(Int("SELECT count(*) FROM action_runs WHERE incident_id = 'inc_1'"), 3);
  EXPECT_EQ(Text("SELECT incident_id FROM action_runs WHERE event_id = 'chk_1'"), "<null>");

  auto page = RuleFirings(*store_, "r", 0, 1);
  ASSERT_EQ(page.size(), 1u);
  EXPECT_EQ(page[0].event_id, "evt_2");
  EXPECT_EQ(page[0].last_id, 5);
  EXPECT_EQ(page[0].runs.size(), 2u);
  page = RuleFirings(*store_, "r", 5, 2);
  ASSERT_EQ(page.size(), 2u);
  EXPECT_EQ(page[0].event_id, "evt_3");
  EXPECT_EQ(page[1].event_id, "evt_1");
  EXPECT_EQ(page[1].runs.size(), 2u);

  auto runs = ActionRuns(*store_, "evt_2");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[2].rule_id, "other");
  EXPECT_EQ(runs[2].status, 0);
  PruneActionRuns(*store_, 100);
  EXPECT_EQ(Int("SELECT count(*) FROM action_runs WHERE event_id = 'chk_1'"), 0);
  EXPECT_EQ(Int("SELECT count(*) FROM action_runs"), 6);
}

TEST_F(StoreTest, RulesKeepTimesAcrossRedefinition) {
  PutRule(*store_, {"r2", "{\"a\":1}", 0, 20});
  PutRule(*store_, {"r1", "{}", 0, 10});
  SetRuleFired(*store_, "r2", 55);
  SetRuleFired(*store_, "none", 55);
  PutRule(*store_, {"r2", "{\"a\":2}", 0, 99});
  StoredRule r = GetRule(*store_, "r2");
  EXPECT_EQ(r.definition, "{\"a\":2}");
  EXPECT_EQ(r.last_fired_ms, 55);
  EXPECT_EQ(r.created_ms, 20);
  EXPECT_EQ(Rules(*store_)[0].id, "r1");
  EXPECT_EQ(CountRules(*store_), 2);
  DeleteRule(*store_, "r1");
  EXPECT_TRUE(ThrowsNotFound([&] { DeleteRule(*store_, "r1"); }));
  EXPECT_TRUE(ThrowsNotFound([&] { GetRule(*store_, "r1"); }));
}

TEST_F(StoreTest, RulesKeepTheirCreatorAndTheCapHoldsUnderRacingCreates) {
  PutRule(*store_, {"mine", "{}", 0, 1, "acc_v"});
  PutRule(*store_, {"mine", "{\"b\":1}", 0, 2, "acc_other"});  // a replace keeps the creator
  EXPECT_EQ(GetRule(*store_, "mine").created_by, "acc_v");
  PutRule(*store_, {"owners", "{}", 0, 3});
  EXPECT_EQ(GetRule(*store_, "owners").created_by, "");
  EXPECT_EQ(store_->Run([](Db& db) { return *db.QueryInt("SELECT count(*) FROM rules WHERE created_by IS NULL"); }), 1);
  // Eight threads race to add 20 rules each under a cap of 64.
  std::vector<std::thread> threads;
  std::atomic<int> added = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        added += AddRule(*store_, {"r" + std::to_string(t) + "_" + std::to_string(i), "{}", 0, 4}, 64);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(added, 62);
  EXPECT_EQ(CountRules(*store_), 64);
}

}  // namespace
}  // namespace tavrel::store
