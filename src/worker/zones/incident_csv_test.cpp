#include "worker/zones/incident_csv.h"

#include <gtest/gtest.h>

namespace tavrel::worker {
namespace {

// The stamps are written digit by digit: each field keeps its width with
// zeros after the sign, wider values keep every digit, and the offset keeps
// its sign and minutes.
TEST(IncidentCsvTest, StampsKeepTheirWidthsAtEveryYear) {
  const base::Zone utc;
  const base::Zone bangkok = base::Zone::Named("Asia/Bangkok");
  const base::Zone st_johns = base::Zone::Named("America/St_Johns");
  constexpr int64_t k20250301 = 1740787200000;
  struct Case {
    int64_t ms;
    const base::Zone* zone;
    bool utc;
    const char* want;
  } cases[] = {
      {0, &utc, true, "1970-01-01T00:00:00Z"},
      {0, &utc, false, "1970-01-01T00:00:00+00:00"},
      {k20250301 + 75909000, &utc, true, "2025-03-01T21:05:09Z"},
      {k20250301 + 75909000, &bangkok, false, "2025-03-02T04:05:09+07:00"},
      {k20250301 + 75909000, &st_johns, false, "2025-03-01T17:35:09-03:30"},
      {-62009280000000 + 3723000, &utc, true, "0005-01-02T01:02:03Z"},
      {-62167305600000 + 86399000, &utc, true, "-001-12-31T23:59:59Z"},
      {327416947200000, &utc, true, "12345-06-07T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IncidentStamp(c.ms, *c.zone, c.utc), c.want) << c.ms;
    std::string appended = "x";
    AppendIncidentStamp(appended, c.ms, *c.zone, c.utc);
    EXPECT_EQ(appended, std::string("x") + c.want);
  }
}

}  // namespace
}  // namespace tavrel::worker
