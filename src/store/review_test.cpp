#include "store/review.h"

#include <gtest/gtest.h>

#include "store/test_fixture.h"
#include "store/test_rows.h"

namespace tavrel::store {
namespace {

using testing::ThrowsNotFound;

class ReviewTest : public testing::StoreTest {
 protected:
  // An engine row; displayed once reviewed with the given kinds and people.
  void Row(const std::string& id, int64_t start, const std::string& did = "c1") {
    Event e;
    e.id = id;
    e.kind = "person_any";
    e.did = did;
    e.start_ms = start;
    e.end_ms = start + 10;
    e.updated_ms = start;
    PutEvent(*store_, e);
  }
  void Displayed(const std::string& id, int64_t start, std::vector<std::string> kinds = {"person_any"},
                 std::vector<std::string> people = {}, const std::string& did = "c1") {
    Row(id, start, did);
    Review r;
    r.event.id = id;
    r.kind = kinds.empty() ? "" : kinds[0];
    r.kinds = std::move(kinds);
    r.people = std::move(people);
    PutReview(*store_, r);
  }
};

std::vector<std::string> Ids(const std::vector<Review>& rows) {
  return testing::Keys(rows, [](const Review& r) { return r.event.id; });
}
std::vector<std::string> Ids(const std::vector<Event>& rows) { return testing::Keys(rows, &Event::id); }

using Strings = std::vector<std::string>;

TEST_F(ReviewTest, UnseenRowsAreReadableButNotDisplayed) {
  Row("evt_u", 100);
  EXPECT_TRUE(ListReview(*store_, {}).empty());
  EXPECT_TRUE(Summary(*store_, {}, 0, 1000, 1000).empty());
  EXPECT_TRUE(ThrowsNotFound([&] { LatestDisplayed(*store_, "c1", 1000, ""); }));
  Review r = ReviewOf(*store_, "evt_u");
  EXPECT_EQ(r.kind, "");
  EXPECT_EQ(r.event.start_ms, 100);
  EXPECT_EQ(r.merged_count, 1);
  EXPECT_TRUE(ThrowsNotFound([&] { ReviewOf(*store_, "evt_none"); }));

  // An empty kind still marks the row reviewed; missing lists are "[]".
  Review put;
  put.event.id = "evt_u";
  put.end_ms = 500;
  put.open = true;
  put.unknown = 2;
  put.confidence = 0.75f;
  put.merged_count = 3;
  put.groups = {"g1"};
  PutReview(*store_, put);
  EXPECT_EQ(Ids(ListReview(*store_, {})), Strings{"evt_u"});
  EXPECT_EQ(Text("SELECT review_people FROM events"), "[]");
  EXPECT_EQ(Text("SELECT prev_id FROM events"), "<null>");
  r = ReviewOf(*store_, "evt_u");
  EXPECT_EQ(r.end_ms, 500);
  EXPECT_TRUE(r.open);
  EXPECT_EQ(r.unknown, 2);
  EXPECT_EQ(r.confidence, 0.75f);
  EXPECT_EQ(r.merged_count, 3);
  EXPECT_EQ(r.groups, Strings{"g1"});
  EXPECT_TRUE(r.people.empty());

  // The engine's writes leave the review alone, and the reverse.
  Row("evt_u", 100);
  EXPECT_EQ(ReviewOf(*store_, "evt_u").end_ms, 500);

  SetFeedback(*store_, "evt_u", "{\"verdict\":\"wrong\"}");
  EXPECT_EQ(ReviewOf(*store_, "evt_u").feedback, "{\"verdict\":\"wrong\"}");
  SetFeedback(*store_, "evt_u", "");
  EXPECT_EQ(Text("SELECT feedback FROM events"), "");
  SetFeedback(*store_, "evt_none", "x");  // no row, no error
  SetMerged(*store_, "evt_none", "evt_u");
}

TEST_F(ReviewTest, MergedRowsLeaveTheListingAndJoinTheirEvent) {
  Displayed("evt_a", 100);
  Displayed("evt_b", 50);
  Displayed("evt_c", 150);
  SetMerged(*store_, "evt_b", "evt_a");
  SetMerged(*store_, "evt_c", "evt_a");
  EXPECT_EQ(Ids(ListReview(*store_, {})), Strings{"evt_a"});
  EXPECT_EQ(Ids(Members(*store_, "evt_a")), (Strings{"evt_b", "evt_a", "evt_c"}));
  EXPECT_TRUE(Members(*store_, "evt_none").empty());
  EXPECT_EQ(ReviewOf(*store_, "evt_b").merged_into, "evt_a");
  auto rows = Summary(*store_, {}, 0, 1000, 1000);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].count, 1);
  // Merged into nothing: displayed again.
  SetMerged(*store_, "evt_c", "");
  EXPECT_EQ(Text("SELECT merged_into FROM events WHERE id = 'evt_c'"), "<null>");
  EXPECT_EQ(Ids(ListReview(*store_, {})), (Strings{"evt_c", "evt_a"}));
}

TEST_F(ReviewTest, LatestDisplayedIncludesItsTimeAndSkipsTheExcluded) {
  Displayed("evt_a", 100);
  Displayed("evt_b", 200);
  Displayed("evt_c", 200);
  Displayed("evt_d", 300);
  Displayed("evt_x", 250, {"person_any"}, {}, "c2");
  EXPECT_EQ(LatestDisplayed(*store_, "c1", 200, "").event.id, "evt_c");
  EXPECT_EQ(LatestDisplayed(*store_, "c1", 200, "evt_c").event.id, "evt_b");
  EXPECT_EQ(LatestDisplayed(*store_, "c1", 199, "").event.id, "evt_a");
  EXPECT_TRUE(ThrowsNotFound([&] { LatestDisplayed(*store_, "c1", 100, "evt_a"); }));
}

TEST_F(ReviewTest, ListReviewFiltersByWholeListElements) {
  Displayed("evt_1", 10, {"person_known"}, {"per_1"});
  Displayed("evt_2", 20, {"vehicle"}, {});
  Displayed("evt_3", 30, {"person_known", "vehicle"}, {"per_2"});
  Displayed("evt_4", 40, {"person_any"}, {"per_1x"}, "c2");
  Exec("UPDATE events SET label = 'door', pinned = 1, review_groups = '[\"g_1\"]' WHERE id = 'evt_3'");
  Exec("UPDATE events SET review_groups = '[\"gx1\"]' WHERE id = 'evt_4'");
  Exec("UPDATE events SET review_groups = '[ \"g_2\" , \"g 3\\\"\" ]' WHERE id = 'evt_2'");

  struct Case {
    const char* name;
    ReviewFilter filter;
    Strings want;
  };
  std::vector<Case> cases = {
      {"all", {}, {"evt_4", "evt_3", "evt_2", "evt_1"}},
      {"either kind", {.kinds = {"person_known", "vehicle"}}, {"evt_3", "evt_2", "evt_1"}},
      {"kind and person", {.kinds = {"vehicle"}, .people = {"per_2"}}, {"evt_3"}},
      {"person is a whole element", {.people = {"per_1"}}, {"evt_1"}},
      {"percent is literal", {.people = {"per_%"}}, {}},
      {"underscore is literal", {.groups = {"g_1"}}, {"evt_3"}},
      {"underscore does not match a letter", {.groups = {"gx1"}}, {"evt_4"}},
      {"case matters", {.kinds = {"VEHICLE"}}, {}},
      {"spaced list", {.groups = {"g_2"}}, {"evt_2"}},
      {"a value JSON escapes", {.groups = {"g 3\""}}, {"evt_2"}},
      {"plain and escaped values together", {.groups = {"gx1", "g 3\""}}, {"evt_4", "evt_2"}},
      {"a quoted part of an element", {.groups = {"g"}}, {}},
      {"cameras", {.cameras = {"c2", "c9"}}, {"evt_4"}},
      {"label", {.label = "door"}, {"evt_3"}},
      {"window", {.from_ms = 20, .to_ms = 30}, {"evt_3", "evt_2"}},
      {"pinned", {.pinned = true}, {"evt_3"}},
      {"unpinned", {.pinned = false}, {"evt_4", "evt_2", "evt_1"}},
      {"cursor", {.before_ms = 30, .before_id = "evt_3"}, {"evt_2", "evt_1"}},
      {"time without id", {.before_ms = 30}, {"evt_4", "evt_3", "evt_2", "evt_1"}},
      {"limit", {.limit = 2}, {"evt_4", "evt_3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Ids(ListReview(*store_, c.filter)), c.want) << c.name;

  auto r = ListReview(*store_, {.people = {"per_2"}});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].kinds, (Strings{"person_known", "vehicle"}));
  EXPECT_EQ(r[0].people, Strings{"per_2"});
}

TEST_F(ReviewTest, ListReviewPagesAtFiftyByDefaultAndAcrossTies) {
  store_->Run([](Db& db) {
    db.Run(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 60) "
        "INSERT INTO events (id, kind, did, start_ms, end_ms, updated_ms, review_kind) "
        "SELECT printf('evt_%02d', i), 'person_any', 'c1', i / 2, i / 2, 0, 'person_any' FROM n");
  });
  EXPECT_EQ(ListReview(*store_, {.limit = 0}).size(), 50u);
  Strings seen;
  ReviewFilter f{.limit = 7};
  for (;;) {
    auto page = ListReview(*store_, f);
    for (const auto& r : page) seen.push_back(r.event.id);
    if (page.size() < 7) break;
    f.before_ms = page.back().event.start_ms;
    f.before_id = page.back().event.id;
  }
  ASSERT_EQ(seen.size(), 60u);
  EXPECT_EQ(seen.front(), "evt_60");
  EXPECT_EQ(seen[1], "evt_59");  // start 29, like evt_58
  EXPECT_EQ(seen.back(), "evt_01");
}

TEST_F(ReviewTest, BrokenReviewListsReadAsEmptyAndBrokenGroupsFailTheRead) {
  Displayed("evt_1", 10);
  Displayed("evt_2", 20);
  for (const char* column : {"review_kinds", "review_people", "review_groups", "group_ids"}) {
    SCOPED_TRACE(column);
    const bool review_list = std::string_view(column) != "group_ids";
    for (const char* text : {"{bad", "[1]", "{\"a\":1}", "7"}) {
      SCOPED_TRACE(text);
      Exec(std::string("UPDATE events SET ") + column + " = ? WHERE id = 'evt_1'", std::string(text));
      if (review_list) {
        const Review r = ReviewOf(*store_, "evt_1");
        EXPECT_TRUE(r.kinds.empty() && r.people.empty() && r.groups.empty()) << r.kinds.size();
        EXPECT_EQ(Ids(ListReview(*store_, {})), (Strings{"evt_2", "evt_1"}));
      } else {
        EXPECT_THROW(ListReview(*store_, {}), Error);
        EXPECT_THROW(ReviewOf(*store_, "evt_1"), Error);
      }
      EXPECT_EQ(ReviewOf(*store_, "evt_2").event.id, "evt_2");
    }
    Exec(std::string("UPDATE events SET ") + column + " = 'null' WHERE id = 'evt_1'");
    EXPECT_EQ(ReviewOf(*store_, "evt_1").event.id, "evt_1");
  }
}

TEST_F(ReviewTest, SummaryCountsPerBucketAndKind) {
  Displayed("evt_1", 999);                             // before from
  Displayed("evt_2", 1000);                            // bucket 1000
  Displayed("evt_3", 2999, {"vehicle"});               // bucket 2000
  Displayed("evt_4", 2000);                            // bucket 2000
  Displayed("evt_5", 2500);                            // bucket 2000
  Displayed("evt_6", 5000, {"person_any"}, {}, "c2");  // bucket 5000
  Displayed("evt_7", 5001);                            // after to
  struct Want {
    int64_t bucket;
    std::string kind;
    int64_t count;
    bool operator==(const SummaryRow& r) const { return bucket == r.bucket_ms && kind == r.kind && count == r.count; }
  };
  auto rows = Summary(*store_, {}, 1000, 5000, 1000);
  std::vector<Want> want = {
      {1000, "person_any", 1}, {2000, "person_any", 2}, {2000, "vehicle", 1}, {5000, "person_any", 1}};
  ASSERT_EQ(rows.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(want[i] == rows[i]) << i;
  EXPECT_EQ(Summary(*store_, {"c2"}, 1000, 5000, 1000).size(), 1u);
  for (int64_t width : {0, -1}) EXPECT_THROW(Summary(*store_, {}, 1000, 5000, width), Error);
}

}  // namespace
}  // namespace tavrel::store
