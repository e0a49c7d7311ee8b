#include "store/checkins.h"

#include <gtest/gtest.h>

#include "store/test_fixture.h"

namespace tavrel::store {
namespace {

using testing::StoreTest;

Checkin Make(std::string id, std::string person, int64_t at, std::string kind = "in", bool provisional = false) {
  Checkin c;
  c.id = std::move(id);
  c.person_id = person;
  c.person_key = person;
  c.person_name = "sealed";
  c.point_id = "cpt_1";
  c.kind = std::move(kind);
  c.at_ms = at;
  c.source = "auto";
  c.provisional = provisional;
  return c;
}

std::vector<std::string> Ids(const std::vector<Checkin>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.id);
  return out;
}

class CheckinsTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    PutCheckin(*store_, Make("chk_a", "p1", 10));
    PutCheckin(*store_, Make("chk_b", "p1", 20, "out"));
    PutCheckin(*store_, Make("chk_c", "p2", 20));
    PutCheckin(*store_, Make("chk_d", "p2", 30, "out", true));
    PutCheckin(*store_, Make("chk_e", "p1", 40));
  }
};

TEST_F(CheckinsTest, FiltersAndPagesByCursor) {
  EXPECT_EQ(Ids(Checkins(*store_, {})), (std::vector<std::string>{"chk_e", "chk_c", "chk_b", "chk_a"}));
  EXPECT_EQ(Ids(Checkins(*store_, {.with_provisional = true, .ascending = true})),
            (std::vector<std::string>{"chk_a", "chk_b", "chk_c", "chk_d", "chk_e"}));

  // Pages of two, newest first, across the tie at 20 ms.
  std::vector<std::string> seen;
  CheckinFilter f{.limit = 2};
  for (;;) {
    auto page = Checkins(*store_, f);
    for (const auto& c : page) seen.push_back(c.id);
    if (page.size() < 2) break;
    f.cursor_ms = page.back().at_ms;
    f.cursor_id = page.back().id;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"chk_e", "chk_c", "chk_b", "chk_a"}));
  EXPECT_EQ(CountCheckins(*store_, {.cursor_ms = 20, .cursor_id = "chk_c"}), 2);
  EXPECT_EQ(CountCheckins(*store_, {.cursor_ms = 20, .cursor_id = ""}), 4);  // no id, no cursor

  struct Case {
    const char* name;
    CheckinFilter filter;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"no one", {.person_ids = std::vector<std::string>{}}, {}},
      {"no point", {.point_ids = std::vector<std::string>{}}, {}},
      {"persons", {.person_ids = std::vector<std::string>{"p2", "nobody"}}, {"chk_c"}},
      {"window", {.from_ms = 20, .to_ms = 30}, {"chk_c", "chk_b"}},
      {"kind and except", {.kind = "in", .except_id = "chk_e"}, {"chk_c", "chk_a"}},
      {"key", {.person_key = "p2", .with_provisional = true}, {"chk_d", "chk_c"}},
      {"like chars are literal", {.person_ids = std::vector<std::string>{"p%"}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Ids(Checkins(*store_, c.filter)), c.want) << c.name;
    EXPECT_EQ(CountCheckins(*store_, c.filter), static_cast<int64_t>(c.want.size())) << c.name;
  }
}

TEST_F(CheckinsTest, WritesInOneTransactionLandTogether) {
  store_->Tx([&](Db& db) {
    DeleteCheckinIn(db, "chk_a");
    PutCheckinIn(db, Make("chk_n", "p1", 11));
    PutPresenceIn(db, {"p1", "present", 11, 0, "", "chk_n", "", 1});
  });
  EXPECT_EQ(CountCheckins(*store_, {.person_key = "p1"}), 3);
  EXPECT_EQ(GetCheckin(*store_, "chk_n").at_ms, 11);
  EXPECT_THROW(GetCheckin(*store_, "chk_a"), Error);
  // A failed write of the new row keeps the old one and the presence row.
  Exec("CREATE TRIGGER no_x BEFORE INSERT ON checkins WHEN NEW.id = 'chk_x' BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_THROW(store_->Tx([&](Db& db) {
    DeleteCheckinIn(db, "chk_b");
    PutPresenceIn(db, {"p1", "present", 21, 0, "", "chk_x", "", 2});
    PutCheckinIn(db, Make("chk_x", "p1", 21));
  }),
               Error);
  EXPECT_EQ(GetCheckin(*store_, "chk_b").at_ms, 20);
  EXPECT_EQ(Presences(*store_).at(0).in_id, "chk_n");
}

TEST_F(CheckinsTest, LatestKindsAndLatestCheckin) {
  auto kinds = LatestKinds(*store_, {});
  EXPECT_EQ(kinds["p1"], "in");
  EXPECT_EQ(kinds["p2"], "in");
  EXPECT_EQ(LatestKinds(*store_, {.with_provisional = true})["p2"], "out");
  EXPECT_EQ(LatestCheckinOf(*store_, "p2").id, "chk_d");
  EXPECT_THROW(LatestCheckinOf(*store_, "p9"), Error);
}

TEST_F(CheckinsTest, OptionalFieldsRoundTrip) {
  Checkin c = GetCheckin(*store_, "chk_a");
  EXPECT_FALSE(c.confidence.has_value());
  EXPECT_EQ(Text("SELECT event_id FROM checkins WHERE id = 'chk_a'"), "<null>");
  c.confidence = 0.5;
  c.did = "cam";
  PutCheckin(*store_, c);
  c = GetCheckin(*store_, "chk_a");
  EXPECT_EQ(c.confidence, 0.5);
  EXPECT_EQ(c.did, "cam");
}

TEST_F(CheckinsTest, AnonymizeKeepsHistoryUnderNewKey) {
  PutPresence(*store_, {"p1", "present", 1, 0, "", "", "", 1});
  PutPresence(*store_, {"anon_1", "present", 1, 0, "", "", "", 1});
  ReplaceCheckinDays(*store_, "p1", "2024-01-01", {{"", "2024-01-01", 10, 20, 10, true, 2}});
  EXPECT_TRUE(MarkCheckinRule(*store_, "r", "p1", "2024-01-01"));
  EXPECT_FALSE(MarkCheckinRule(*store_, "r", "p1", "2024-01-01"));
  AnonymizeCheckins(*store_, "p1", "anon_1");
  EXPECT_TRUE(Checkins(*store_, {.person_ids = std::vector<std::string>{"p1"}}).empty());
  EXPECT_EQ(Checkins(*store_, {.person_key = "anon_1"}).size(), 3u);
  EXPECT_TRUE(Presences(*store_).empty());
  EXPECT_EQ(CheckinDays(*store_, std::vector<std::string>{"anon_1"}, "2024-01-01", "2024-12-31").size(), 1u);
  EXPECT_TRUE(CheckinDays(*store_, std::vector<std::string>{}, "0", "9").empty());
}

TEST_F(CheckinsTest, DeletesTakeTheirActionRuns) {
  Exec("INSERT INTO action_runs (event_id, kind, ok, at_ms) VALUES ('chk_a', 'notify', 1, 1)");
  Exec("INSERT INTO action_runs (event_id, kind, ok, at_ms) VALUES ('chk_c', 'notify', 1, 1)");
  DeleteCheckin(*store_, "chk_a");
  EXPECT_EQ(Int("SELECT count(*) FROM action_runs"), 1);
  DeleteCheckinsOf(*store_, "p2");
  EXPECT_EQ(Int("SELECT count(*) FROM action_runs"), 0);
  ClearCheckins(*store_);
  EXPECT_EQ(Int("SELECT count(*) FROM checkins"), 0);
}

TEST_F(StoreTest, DaysReplaceFromADayOnAndRollBackOnDuplicates) {
  ReplaceCheckinDays(*store_, "p", "2024-01-01",
                     {{"", "2024-01-01", 1, 0, 5, false, 1}, {"", "2024-01-02", 0, 0, 0, false, 0}});
  EXPECT_EQ(Text("SELECT first_in_ms || '|' || coalesce(last_out_ms, 'null') FROM checkin_days WHERE day = "
                 "'2024-01-01'"),
            "1|null");
  EXPECT_THROW(ReplaceCheckinDays(*store_, "p", "2024-01-02",
                                  {{"", "2024-01-03", 0, 0, 0, false, 0}, {"", "2024-01-03", 0, 0, 0, false, 0}}),
               Error);
  EXPECT_EQ(CheckinDays(*store_, std::nullopt, "2024-01-01", "2024-12-31").size(), 2u);
  ReplaceCheckinDays(*store_, "p", "2024-01-02", {});
  EXPECT_EQ(CheckinDays(*store_, std::nullopt, "2024-01-01", "2024-12-31").size(), 1u);
}

TEST_F(StoreTest, PendingItemsAndPoints) {
  PendingCheckin p{.id = "cpn_1", .person_key = "p", .person_name = "s", .point_id = "pt", .at_ms = 5};
  PutPending(*store_, p);
  EXPECT_EQ(GetPending(*store_, "cpn_1").kind, "seen");
  EXPECT_THROW(PutPending(*store_, p), Error);
  PutPending(*store_, {.id = "cpn_2",
                       .person_key = "p",
                       .person_name = "s",
                       .point_id = "pt",
                       .kind = "in",
                       .at_ms = 7,
                       .event_id = "evt_1"});
  PutPending(*store_, {.id = "cpn_3", .person_key = "p", .person_name = "s", .point_id = "pt", .at_ms = 9});
  EXPECT_TRUE(HasPending(*store_, "p", "pt", "in", 7, 7));
  EXPECT_FALSE(HasPending(*store_, "p", "pt", "in", 8, 9));
  EXPECT_TRUE(CheckinForEvent(*store_, "evt_1", "pt", "in"));
  EXPECT_EQ(PendingList(*store_, 2)[0].id, "cpn_3");
  PrunePending(*store_, 6, 10);
  EXPECT_EQ(PendingList(*store_, 10).size(), 2u);
  PrunePending(*store_, 0, 1);
  EXPECT_EQ(PendingList(*store_, 10).size(), 1u);
  PrunePending(*store_, 0, 0);
  EXPECT_TRUE(PendingList(*store_, 10).empty());

  PutCheckinPoint(*store_, "cpt_1", "{}", 5);
  PutCheckinPoint(*store_, "cpt_1", "{\"a\":1}", 9);
  EXPECT_EQ(GetCheckinPoint(*store_, "cpt_1").created_ms, 5);
  EXPECT_EQ(CheckinPoints(*store_)[0].definition, "{\"a\":1}");
  DeleteCheckinPoint(*store_, "cpt_1");
  EXPECT_THROW(GetCheckinPoint(*store_, "cpt_1"), Error);
}

TEST_F(StoreTest, AddCheckinPointStopsAtTheLimit) {
  AddCheckinPoint(*store_, {"cpt_1", "{}", 1}, 2);
  AddCheckinPoint(*store_, {"cpt_2", "{}", 2}, 2);
  try {
    AddCheckinPoint(*store_, {"cpt_3", "{}", 3}, 2);
    ADD_FAILURE() << "a third point was added";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrTooManyPoints));
  }
  EXPECT_EQ(CheckinPoints(*store_).size(), 2u);
  // An existing id is no new point: refused, the row unchanged.
  DeleteCheckinPoint(*store_, "cpt_2");
  EXPECT_THROW(AddCheckinPoint(*store_, {"cpt_1", "{\"a\":1}", 9}, 2), Error);
  EXPECT_EQ(GetCheckinPoint(*store_, "cpt_1").definition, "{}");
}

TEST_F(StoreTest, MemberInfoDeletesByGroupOrPerson) {
  PutMemberInfo(*store_, {.group_id = "g1", .person_id = "a", .role = "staff", .joined_ms = 1});
  PutMemberInfo(*store_, {.group_id = "g1", .person_id = "b", .joined_ms = 2});
  PutMemberInfo(*store_, {.group_id = "g2", .person_id = "a", .joined_ms = 3});
  PutMemberInfo(*store_, {.group_id = "g1", .person_id = "a", .consent_ms = 4, .joined_ms = 1});
  MemberInfo m = GetMemberInfo(*store_, "g1", "a");
  EXPECT_EQ(m.role, "");
  EXPECT_EQ(m.consent_ms, 4);
  DeleteMemberInfo(*store_, "", "");
  EXPECT_EQ(MemberInfos(*store_).size(), 3u);
  DeleteMemberInfo(*store_, "", "a");
  EXPECT_EQ(MemberInfos(*store_).size(), 1u);
  DeleteMemberInfo(*store_, "g1", "");
  EXPECT_TRUE(MemberInfos(*store_).empty());
}

}  // namespace
}  // namespace tavrel::store
