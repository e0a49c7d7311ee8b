// Independent oracles for days and the export: zdump's list of a zone's
// shifts for Day and Clock, python3's csv module for WriteCSV.
#include <gtest/gtest.h>

#include <date/date.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "base/json.h"
#include "base/process.h"
#include "checkin/days.h"
#include "testkit/tempdir.h"

namespace tavrel::checkin {
namespace {

int Month(const std::string& name) {
  static const std::string kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  return static_cast<int>(kMonths.find(name) / 3) + 1;
}

int64_t Days(int y, int m, int d) {
  return date::sys_days(date::year(y) / date::month(static_cast<unsigned>(m)) / date::day(static_cast<unsigned>(d)))
      .time_since_epoch()
      .count();
}

std::string Text(int64_t day) {
  const date::year_month_day ymd{date::sys_days{date::days{day}}};
  std::ostringstream s;
  s << ymd;
  return s.str();
}

TEST(DaysPeerTest, DayAndClockAgreeWithZdumpAcrossShifts) {
  // "Europe/Berlin  Sun Mar 31 00:59:59 2024 UT = Sun Mar 31 01:59:59 2024 CET isdst=0 gmtoff=3600"
  const std::regex line(
      R"(^\S+\s+\w{3} (\w{3})\s+(\d+) (\d\d):(\d\d):(\d\d) (\d{4}) UT = \w{3} (\w{3})\s+(\d+) (\d\d):(\d\d):(\d\d) (\d{4}) .*gmtoff=(-?\d+)$)");
  int checked = 0;
  for (const char* name : {"Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "America/Santiago"}) {
    const base::Zone zone = base::Zone::Named(name);
    const auto r = base::RunProcess({"/usr/bin/zdump", "-v", "-c", "2024,2027", name}, {});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines{std::string(base::AsText(r.out))};
    for (std::string text; std::getline(lines, text);) {
      std::smatch m;
      if (!std::regex_match(text, m, line)) continue;
      const auto n = [&](int i) { return std::stoi(m[i].str()); };
      const int64_t ut_day = Days(n(6), Month(m[1]), n(2));
      const int64_t ut_ms = (ut_day * 86'400 + n(3) * 3600 + n(4) * 60 + n(5)) * 1000;
      const std::string local_day = Text(Days(n(12), Month(m[7]), n(8)));
      const int minutes = n(9) * 60 + n(10);
      EXPECT_EQ(Day(ut_ms, zone), local_day) << text;
      // The wall time's instant: this one, or an earlier one with the same
      // wall time (a repeated hour takes its first).
      const auto at = Clock(local_day, minutes, zone);
      ASSERT_TRUE(at) << text;
      const int64_t instant = *at + n(11) * 1000;
      EXPECT_EQ(Day(instant, zone), local_day) << text;
      EXPECT_EQ(zone.At(instant).minute, minutes) << text;
      if (instant != ut_ms) {
        EXPECT_LT(instant, ut_ms) << text;
        EXPECT_GT(zone.At(instant).offset_s, std::stoi(m[13].str())) << text;
      }
      ++checked;
    }
  }
  EXPECT_GE(checked, 40);
}

TEST(DaysPeerTest, SkippedWallTimesTakeTheShiftItself) {
  // zdump: Berlin moves from 01:59:59 CET to 03:00:00 CEST at 01:00 UT on 2025-03-30.
  const auto r = base::RunProcess({"/usr/bin/zdump", "-v", "-c", "2025,2026", "Europe/Berlin"}, {});
  ASSERT_EQ(r.exit_code, 0);
  ASSERT_NE(base::AsText(r.out).find("Sun Mar 30 01:00:00 2025 UT = Sun Mar 30 03:00:00 2025 CEST"), std::string::npos);
  const base::Zone berlin = base::Zone::Named("Europe/Berlin");
  const int64_t shift = (Days(2025, 3, 30) * 86'400 + 3600) * 1000;
  for (int minutes : {120, 150, 179}) EXPECT_EQ(Clock("2025-03-30", minutes, berlin), shift) << minutes;
}

constexpr char kRead[] = R"(
import csv, json, sys
with open(sys.argv[1], newline="") as f:
    json.dump(list(csv.reader(f)), sys.stdout)
)";

TEST(CsvPeerTest, Python3CsvReadsTheExport) {
  testkit::TempDir dir;
  const base::Zone zone = base::Zone::Named("America/New_York");
  const std::vector<Row> rows = {
      {.id = "chk_1",
       .person_id = "per_1",
       .person = "Doe, \"Jo\"\nSr",
       .external_id = "=HYPERLINK(\"x\")",
       .point_id = "cpt_1",
       .point = " Gate ",
       .kind = "in",
       .at_ms = 1'710'054'000'000,
       .confidence = 0.8666,
       .source = "auto",
       .edited_by = "",
       .method = "door"},
      {.id = "chk_2",
       .person = "\xc3\x89mile",
       .kind = "out",
       .at_ms = 1'730'613'600'999,
       .source = "manual",
       .edited_by = "@admin",
       .method = "manual"},
  };
  const auto file = dir / "export.csv";
  {
    std::ofstream out(file, std::ios::binary);
    ASSERT_TRUE(WriteCSV(out, rows, zone, "America/New_York"));
  }
  const auto r = base::RunProcess({"/usr/bin/python3", "-c", kRead, file.string()}, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json::Json got = json::Parse(base::AsText(r.out));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].size(), 14u);
  EXPECT_EQ(got[0][7], "local_time");
  EXPECT_EQ(got[1],
            json::Json::parse(R"J(["chk_1","per_1","Doe, \"Jo\"\nSr","'=HYPERLINK(\"x\")","cpt_1"," Gate ","in",)J"
                              R"J("2024-03-10T03:00:00.000-04:00","2024-03-10T07:00:00.000Z",)J"
                              R"J("America/New_York","0.87","auto","","door"])J"));
  // 2024-11-03 06:00:00.999 UT is 01:00 EST, the repeated hour's second pass.
  EXPECT_EQ(got[2][7], "2024-11-03T01:00:00.999-05:00");
  EXPECT_EQ(got[2][2], "\xc3\x89mile");
  EXPECT_EQ(got[2][10], "");
  EXPECT_EQ(got[2][12], "'@admin");
}

}  // namespace
}  // namespace tavrel::checkin
