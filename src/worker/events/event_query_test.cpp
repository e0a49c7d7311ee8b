#include "worker/events/event_query.h"

#include <gtest/gtest.h>

#include "worker/media/picture_reply.h"

namespace tavrel::worker {
namespace {

std::string ListWhy(const std::string& query) {
  ListQuery q;
  return CheckListQuery(StrictQuery(query), q);
}

ListQuery ListOf(const std::string& query) {
  ListQuery q;
  EXPECT_EQ(CheckListQuery(StrictQuery(query), q), "") << query;
  return q;
}

std::string SummaryWhy(const std::string& query) {
  SummaryQuery q;
  return CheckSummaryQuery(StrictQuery(query), q);
}

const std::string kPer = "per_0123456789abcdef";
const std::string kEvt = "evt_0123456789abcdef";

TEST(EventListQueryTest, RefusesEachBadQueryWithItsTextInOrder) {
  const std::string cursor = Cursor(5, kEvt);
  std::string kinds33 = "person_any";
  for (int i = 0; i < 32; ++i) kinds33 += ",vehicle";
  const struct {
    std::string query, why;
  } cases[] = {
      {"colour=red", "unknown or repeated query parameter"},
      {"limit=5&limit=6", "unknown or repeated query parameter"},
      {"limit=&limit=", "unknown or repeated query parameter"},
      {"li%zzmit=5", "unknown or repeated query parameter"},
      // Both names of a filter, checked in the fixed order of the pairs.
      {"kind=vehicle&kinds=animal", "kind and kinds are the same filter"},
      {"kind=&kinds=", "kind and kinds are the same filter"},
      {"people=&person_id=" + kPer, "person_id and people are the same filter"},
      {"from=1&from_ms=2&kind=x&kinds=y", "kind and kinds are the same filter"},
      {"from_ms=2&from=1", "from and from_ms are the same filter"},
      {"to=1&to_ms=2", "to and to_ms are the same filter"},
      {"before=" + cursor + "&cursor=" + cursor, "before and cursor are the same filter"},
      {"kinds=motion", "kinds are event kinds"},
      {"kinds=person_any,,vehicle", "kinds are event kinds"},
      {"kinds=person_any,", "kinds are event kinds"},
      {"kinds=" + kinds33, "kinds are event kinds"},
      {"kind=Vehicle", "kinds are event kinds"},
      // Kinds before the camera: both bad names the kinds.
      {"kinds=motion&did=mihome:123", "kinds are event kinds"},
      {"did=mihome:123", "did is malformed"},
      {"did=rtsp:", "did is malformed"},
      {"did=bad id", "did is malformed"},
      {"people=per_0123456789ABCDEF", "people are person ids"},
      {"person_id=grp_0123456789abcdef", "people are person ids"},
      {"people=" + kPer + ",", "people are person ids"},
      {"groups=per_0123456789abcdef", "groups are group ids"},
      {"groups=grp_family,grp_123", "groups are group ids"},
      {"lock_id=lock_123", "lock_id is malformed"},
      {"lock_id=lock_0123456789abcdeF", "lock_id is malformed"},
      {"from_ms=-1", "from_ms is Unix milliseconds (from: seconds)"},
      {"from_ms=1125899906842625", "from_ms is Unix milliseconds (from: seconds)"},
      {"from_ms=+5", "from_ms is Unix milliseconds (from: seconds)"},
      {"from_ms=1e3", "from_ms is Unix milliseconds (from: seconds)"},
      {"from_ms=99999999999999999999999", "from_ms is Unix milliseconds (from: seconds)"},
      {"from=1125899906843", "from_ms is Unix milliseconds (from: seconds)"},
      {"from=%205", "from_ms is Unix milliseconds (from: seconds)"},
      {"to_ms=x", "to_ms is Unix milliseconds (to: seconds)"},
      {"to=1125899906843", "to_ms is Unix milliseconds (to: seconds)"},
      {"to=-1", "to_ms is Unix milliseconds (to: seconds)"},
      {"limit=0", "limit must be 1 to 200"},
      {"limit=201", "limit must be 1 to 200"},
      {"limit=5.0", "limit must be 1 to 200"},
      {"pinned=yes", "pinned must be true or false"},
      {"pinned=tRUE", "pinned must be true or false"},
      {"cursor=abc", "cursor is not a cursor of this listing"},
      {"before=" + Cursor(5, "evt_x"), "cursor is not a cursor of this listing"},
      // Everything else is checked before the cursor.
      {"cursor=abc&pinned=yes", "pinned must be true or false"},
  };
  for (const auto& c : cases) EXPECT_EQ(ListWhy(c.query), c.why) << c.query;
}

TEST(EventListQueryTest, ReadsEveryFilterIntoTheStoresConditions) {
  ListQuery q = ListOf(
      "kinds=person_any,vehicle&did=rtsp:cam1&people=" + kPer +
      "&groups=grp_family&lock_id=lock_0123456789abcdef&from=10&to=20&limit=200&pinned=F&cursor=" + Cursor(7, kEvt));
  EXPECT_EQ(q.filter.kinds, (std::vector<std::string>{"person_any", "vehicle"}));
  EXPECT_EQ(q.filter.cameras, std::vector<std::string>{"rtsp:cam1"});
  EXPECT_TRUE(q.did_given);
  EXPECT_EQ(q.filter.people, std::vector<std::string>{kPer});
  EXPECT_EQ(q.filter.groups, std::vector<std::string>{"grp_family"});
  EXPECT_TRUE(q.names_needed);
  EXPECT_EQ(q.filter.label, "lock_0123456789abcdef");
  EXPECT_EQ(q.filter.from_ms, 10000);
  EXPECT_EQ(q.filter.to_ms, 20999);
  EXPECT_EQ(q.filter.limit, 200);
  EXPECT_EQ(q.filter.pinned, false);
  EXPECT_EQ(q.filter.before_ms, 7);
  EXPECT_EQ(q.filter.before_id, kEvt);

  // Empty values are given but set nothing; the other name of a pair is
  // then free to be used.
  q = ListOf("kinds=&did=&people=&groups=&lock_id=&from_ms=&to_ms=&limit=&pinned=&cursor=");
  EXPECT_TRUE(q.filter.kinds.empty());
  EXPECT_TRUE(q.filter.cameras.empty());
  EXPECT_FALSE(q.did_given);
  EXPECT_FALSE(q.names_needed);
  EXPECT_EQ(q.filter.limit, 50);
  EXPECT_FALSE(q.filter.pinned.has_value());
  EXPECT_TRUE(q.filter.before_id.empty());
  EXPECT_EQ(ListOf("kind=vehicle").filter.kinds, std::vector<std::string>{"vehicle"});
  EXPECT_EQ(ListOf("person_id=" + kPer).filter.people, std::vector<std::string>{kPer});
  EXPECT_EQ(ListOf("before=" + Cursor(3, kEvt)).filter.before_ms, 3);
  // The bare Mi Home id is its normal form.
  EXPECT_EQ(ListOf("did=123").filter.cameras, std::vector<std::string>{"123"});
}

TEST(EventListQueryTest, TimeBoundsReachTheirLimitsWithoutOverflow) {
  EXPECT_EQ(ListOf("from_ms=0").filter.from_ms, 0);
  EXPECT_EQ(ListOf("from_ms=1125899906842624").filter.from_ms, kMaxTimeMs);
  EXPECT_EQ(ListOf("from=1125899906842").filter.from_ms, 1125899906842000);
  EXPECT_EQ(ListOf("to=1125899906842").filter.to_ms, 1125899906842999);
  EXPECT_EQ(ListOf("to_ms=1125899906842624").filter.to_ms, kMaxTimeMs);
  // 0 seconds stays "no bound" rather than the first second.
  EXPECT_EQ(ListOf("to=0").filter.to_ms, 0);
  EXPECT_EQ(ListOf("to=1").filter.to_ms, 1999);
}

TEST(EventListQueryTest, ListsTakeUpToThirtyTwoItemsEachChecked) {
  std::vector<std::string> items;
  auto any = [](std::string_view) { return true; };
  EXPECT_TRUE(List(
      "", [](std::string_view) { return false; }, items));
  EXPECT_TRUE(items.empty());
  std::string v = "a";
  for (int i = 1; i < 32; ++i) v += ",a";
  EXPECT_TRUE(List(v, any, items));
  EXPECT_EQ(items.size(), 32u);
  EXPECT_FALSE(List(v + ",a", any, items));
  EXPECT_FALSE(List(
      "a,,b", [](std::string_view s) { return !s.empty(); }, items));
  EXPECT_TRUE(List(",", any, items));
  EXPECT_EQ(items, (std::vector<std::string>{"", ""}));
}

TEST(EventListQueryTest, GalleryIdsHaveTheirPrefixAndSixteenLowerHexDigits) {
  EXPECT_TRUE(ValidGalleryID("grp", "grp_family"));
  EXPECT_FALSE(ValidGalleryID("per", "grp_family"));
  EXPECT_FALSE(ValidGalleryID("per", "per_family"));
  for (std::string p : {"per", "grp", "smp", "job"}) {
    EXPECT_TRUE(ValidGalleryID(p, p + "_0123456789abcdef")) << p;
    EXPECT_FALSE(ValidGalleryID(p, p + "_0123456789abcde")) << p;
    EXPECT_FALSE(ValidGalleryID(p, p + "_0123456789abcdef0")) << p;
    EXPECT_FALSE(ValidGalleryID(p, p + "-0123456789abcdef")) << p;
    EXPECT_FALSE(ValidGalleryID(p, p + "_0123456789abcdeg")) << p;
  }
  EXPECT_FALSE(ValidGalleryID("per", "smp_0123456789abcdef"));
  EXPECT_FALSE(ValidGalleryID("xyz", "xyz_0123456789abcdef"));
}

TEST(EventCursorTest, RoundTripsAndRefusesEveryOtherText) {
  auto at = ParseCursor(Cursor(1700000000123, kEvt));
  ASSERT_TRUE(at);
  EXPECT_EQ(at->first, 1700000000123);
  EXPECT_EQ(at->second, kEvt);
  EXPECT_EQ(ParseCursor(Cursor(INT64_MAX, kEvt))->first, INT64_MAX);
  EXPECT_EQ(ParseCursor(Cursor(0, kEvt))->first, 0);
  auto b64 = [](const std::string& s) { return base::Base64UrlEncode(base::AsBytes(s)); };
  EXPECT_EQ(ParseCursor(b64("007." + kEvt))->first, 7);
  for (const std::string& bad :
       {b64("-1." + kEvt), b64("+1." + kEvt), b64("-0." + kEvt), b64("." + kEvt), b64("5" + kEvt),
        b64("9223372036854775808." + kEvt), b64("5." + kEvt + "."), b64("5.evt_0123456789ABCDEF"), b64("5. " + kEvt),
        b64(" 5." + kEvt), b64("5.5." + kEvt), b64("5.") + "=", std::string("!!!!"), std::string(),
        b64("1." + kEvt) + "A", std::string(129, 'A')}) {
    EXPECT_FALSE(ParseCursor(bad)) << bad;
  }
}

TEST(EventSummaryQueryTest, RefusesEachBadQueryWithItsTextInOrder) {
  const struct {
    std::string query, why;
  } cases[] = {
      {"from_ms=0&to_ms=1&kind=x", "unknown or repeated query parameter"},
      {"from_ms=0&to_ms=1&did=1&did=1", "unknown or repeated query parameter"},
      {"bucket=59&from_ms=0&to_ms=1", "bucket is 60 to 86400 seconds"},
      {"bucket=86401&from_ms=0&to_ms=1", "bucket is 60 to 86400 seconds"},
      {"bucket=+300&from_ms=0&to_ms=1", "bucket is 60 to 86400 seconds"},
      // The bucket before the range.
      {"bucket=x", "bucket is 60 to 86400 seconds"},
      {"", "from_ms and to_ms are Unix milliseconds, at most 2000 buckets"},
      {"from_ms=0", "from_ms and to_ms are Unix milliseconds, at most 2000 buckets"},
      {"from_ms=&to_ms=1", "from_ms and to_ms are Unix milliseconds, at most 2000 buckets"},
      {"from_ms=-1&to_ms=1", "from_ms and to_ms are Unix milliseconds, at most 2000 buckets"},
      {"from_ms=2&to_ms=1", "from_ms and to_ms are Unix milliseconds, at most 2000 buckets"},
      {"from_ms=0&to_ms=1125899906842625", "from_ms and to_ms are Unix milliseconds, at most 2000 buckets"},
      // 2001 whole buckets of 300 s.
      {"from_ms=0&to_ms=600300000", "from_ms and to_ms are Unix milliseconds, at most 2000 buckets"},
      {"from_ms=0&to_ms=1&did=mihome:5", "did is malformed"},
  };
  for (const auto& c : cases) EXPECT_EQ(SummaryWhy(c.query), c.why) << c.query;
}

TEST(EventSummaryQueryTest, AcceptsJustUnderTwoThousandAndOneBuckets) {
  SummaryQuery q;
  EXPECT_EQ(CheckSummaryQuery(StrictQuery("from_ms=0&to_ms=600299999"), q), "");
  EXPECT_EQ(q.bucket_s, 300);
  EXPECT_EQ(q.to_ms, 600299999);
  EXPECT_EQ(CheckSummaryQuery(StrictQuery("from_ms=5&to_ms=5&bucket=&did="), q), "");
  EXPECT_EQ(q.bucket_s, 300);
  EXPECT_TRUE(q.did.empty());
  EXPECT_EQ(CheckSummaryQuery(StrictQuery("from_ms=0&to_ms=1125899906842624&bucket=86400&did=5"), q),
            "from_ms and to_ms are Unix milliseconds, at most 2000 buckets");
  EXPECT_EQ(CheckSummaryQuery(StrictQuery("from_ms=1125899906842624&to_ms=1125899906842624&bucket=86400&did=5"), q),
            "");
  EXPECT_EQ(q.did, "5");
}

}  // namespace
}  // namespace tavrel::worker
