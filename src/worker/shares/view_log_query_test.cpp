#include "worker/shares/view_log_query.h"

#include <gtest/gtest.h>

namespace tavrel::worker {
namespace {

TEST(ViewLogQuery, ReadsWhatItMayAndNamesWhatIsWrong) {
  const std::string unknown = "unknown or repeated query parameter", malformed = "grant_id or did is malformed",
                    limit = "limit must be 1 to 200", cursor = "cursor is not a cursor of this listing";
  struct Case {
    std::string query;
    std::string error;
  } cases[] = {
      {"", ""},
      {"grant_id=g-1_A&did=rtsp%3Aporch&limit=200&cursor=0.5", ""},
      {"grant_id=&did=", ""},
      {"limit=1", ""},
      {"other=1", unknown},
      {"limit=5&limit=5", unknown},
      {"Limit=5", unknown},
      {"limit=5&limit%zz=1", unknown},
      {"grant_id=a%20b", malformed},
      {"grant_id=" + std::string(65, 'g'), malformed},
      {"did=mihome%3A123", malformed},
      {"did=bad%3A", malformed},
      {"did=123", ""},
      {"limit=0", limit},
      {"limit=201", limit},
      {"limit=-5", limit},
      {"limit=+5", limit},
      {"limit=", limit},
      {"limit=99999999999999999999", limit},
      {"cursor=.5", cursor},
      {"cursor=5.", cursor},
      {"cursor=5", cursor},
      {"cursor=-1.5", cursor},
      {"cursor=5.0", cursor},
      {"cursor=5.1.2", cursor},
      {"cursor=9223372036854775808.1", cursor},
      {"cursor=1.9223372036854775808", cursor},
      {"cursor=9223372036854775807.9223372036854775807", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadViewLogQuery(c.query).error, c.error) << c.query;
  }
}

TEST(ViewLogQuery, FillsTheFilter) {
  ViewLogQuery q = ReadViewLogQuery("cursor=1700000000000.42&did=rtsp%3Aporch&grant_id=g1&limit=7");
  ASSERT_EQ(q.error, "");
  EXPECT_EQ(q.filter.grant_id, "g1");
  EXPECT_EQ(q.filter.did, "rtsp:porch");
  EXPECT_EQ(q.filter.limit, 7);
  EXPECT_EQ(q.filter.cursor_ms, 1'700'000'000'000);
  EXPECT_EQ(q.filter.cursor_id, 42);
  EXPECT_EQ(ReadViewLogQuery("").filter.limit, 50);
  EXPECT_EQ(ReadViewLogQuery("").filter.cursor_id, 0);
  EXPECT_EQ(ViewLogCursor(store::ViewEntry{.id = 42, .start_ms = 1'700'000'000'000}), "1700000000000.42");
}

}  // namespace
}  // namespace tavrel::worker
