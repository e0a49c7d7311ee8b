#include "checkin/days.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tavrel::checkin {
namespace {

constexpr int64_t kHour = 3'600'000;
// Monday 2025-03-03 00:00 UTC.
constexpr int64_t kMonday = 1'740'960'000'000;

TEST(DaysTest, DayParseDayAddDaysAndClock) {
  const base::Zone utc;
  EXPECT_EQ(Day(kMonday, utc), "2025-03-03");
  EXPECT_EQ(Day(kMonday - 1, utc), "2025-03-02");
  EXPECT_EQ(Day(0, utc), "1970-01-01");
  EXPECT_EQ(Day(-1, utc), "1969-12-31");
  EXPECT_EQ(AddDays("2025-02-28", 1), "2025-03-01");
  EXPECT_EQ(AddDays("2024-02-28", 1), "2024-02-29");
  EXPECT_EQ(AddDays("2025-01-01", -1), "2024-12-31");
  for (const char* bad : {"not a day", "2025-02-30", "2025-2-01", "20250201", ""}) {
    EXPECT_EQ(AddDays(bad, 3), bad);
    EXPECT_FALSE(ParseDay(bad)) << bad;
    EXPECT_FALSE(Clock(bad, 60, utc)) << bad;
  }
  const auto d = ParseDay("2024-02-29");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->year, 2024);
  EXPECT_EQ(d->month, 2);
  EXPECT_EQ(d->day, 29);
  EXPECT_EQ(Clock("2025-03-03", 0, utc), kMonday);
  EXPECT_EQ(Clock("2025-03-03", 1500, utc), kMonday + 25 * kHour);  // rolls into Tuesday 01:00
  EXPECT_EQ(Clock("2025-03-03", 3 * 1440, utc), kMonday + 72 * kHour);
  EXPECT_EQ(Clock("2025-03-03", -60, utc), kMonday - kHour);
}

TEST(DaysTest, ClockAcrossShiftsOfTheZone) {
  const base::Zone berlin = base::Zone::Named("Europe/Berlin");
  // 2025-03-30: 02:00 CET jumps to 03:00 CEST; 02:30 is skipped and takes
  // the earliest instant it can name: 01:00 UTC.
  EXPECT_EQ(Clock("2025-03-30", 150, berlin), 1'743'296'400'000);
  EXPECT_EQ(Clock("2025-03-30", 180, berlin), 1'743'296'400'000);
  // 2025-10-26: 02:30 happens twice; the first (CEST, 00:30 UTC).
  EXPECT_EQ(Clock("2025-10-26", 150, berlin), 1'761'438'600'000);
  EXPECT_EQ(Day(1'743'296'400'000, berlin), "2025-03-30");
  EXPECT_EQ(Day(1'743'289'199'999, berlin), "2025-03-29");  // 23:59:59.999 CET
}

Entry E(int64_t at, const char* kind) { return {at, kind}; }

TEST(AggregateTest, TheDaysOfOnePerson) {
  const base::Zone utc;
  const int64_t tue = kMonday + 24 * kHour;
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::map<std::string, DayStat> want;
  } cases[] = {
      {"two pairs",
       {E(kMonday + 8 * kHour, "in"), E(kMonday + 12 * kHour, "out"), E(kMonday + 13 * kHour, "in"),
        E(kMonday + 17 * kHour, "out")},
       {{"2025-03-03", {"2025-03-03", kMonday + 8 * kHour, kMonday + 17 * kHour, 8 * kHour, true, 4, 2, false}}}},
      {"a second in keeps the pair",
       {E(kMonday + 8 * kHour, "in"), E(kMonday + 9 * kHour, "in"), E(kMonday + 17 * kHour, "out")},
       {{"2025-03-03", {"2025-03-03", kMonday + 8 * kHour, kMonday + 17 * kHour, 9 * kHour, true, 3, 1, false}}}},
      {"overnight counts to the first day",
       {E(kMonday + 22 * kHour, "in"), E(tue + 6 * kHour, "out")},
       {{"2025-03-03", {"2025-03-03", kMonday + 22 * kHour, tue + 6 * kHour, 8 * kHour, true, 2, 1, false}}}},
      {"exactly 24 h still pairs",
       {E(kMonday + 8 * kHour, "in"), E(tue + 8 * kHour, "out")},
       {{"2025-03-03", {"2025-03-03", kMonday + 8 * kHour, tue + 8 * kHour, 24 * kHour, true, 2, 1, false}}}},
      {"past 24 h breaks",
       {E(kMonday + 8 * kHour, "in"), E(tue + 8 * kHour + 1, "out")},
       {{"2025-03-03", {"2025-03-03", kMonday + 8 * kHour, 0, 0, false, 1, 0, true}},
        {"2025-03-04", {"2025-03-04", 0, tue + 8 * kHour + 1, 0, false, 1, 0, true}}}},
      {"only seen",
       {E(kMonday + 8 * kHour, "seen"), E(kMonday + 9 * kHour, "seen"), E(kMonday + 10 * kHour, "seen")},
       {{"2025-03-03", {"2025-03-03", kMonday + 8 * kHour, 0, 0, false, 3, 0, true}}}},
      {"a lone out",
       {E(kMonday + 9 * kHour, "out")},
       {{"2025-03-03", {"2025-03-03", 0, kMonday + 9 * kHour, 0, false, 1, 0, true}}}},
      {"unsorted, other kinds skipped",
       {E(kMonday + 17 * kHour, "out"), E(kMonday + 8 * kHour, "in"), E(kMonday + 10 * kHour, "wave")},
       {{"2025-03-03", {"2025-03-03", kMonday + 8 * kHour, kMonday + 17 * kHour, 9 * kHour, true, 2, 1, false}}}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Aggregate(c.entries, utc), c.want) << c.name;
}

TEST(CsvTest, CellGuardsFormulas) {
  struct Case {
    std::string in, out;
  } cases[] = {{"=SUM(A1)", "'=SUM(A1)"}, {"-12", "'-12"},  {"+1", "'+1"}, {"@x", "'@x"}, {"\tx", "'\tx"},
               {"\rx", "'\rx"},           {"Anna", "Anna"}, {"", ""},      {"a=b", "a=b"}};
  for (const auto& c : cases) EXPECT_EQ(Cell(c.in), c.out) << c.in;
}

// A cell written in place is the field of the cell made first: apostrophe
// before a formula's lead, quotes around commas, quotes, CR and LF (doubled
// inside), white space at the front quoted only where no apostrophe is.
TEST(CsvTest, ACellInPlaceIsTheFieldOfItsCell) {
  const char* const texts[] = {"",      "Anna",   "=SUM(A1)", "=a,b",      "-\"1\"", "+1\n",     "@x\r",
                               "\tx",   "\rx",    " lead",    "\xc2\xa0x", "a,b",    "say \"hi\"", "a\nb",
                               "a=b",   "'",      "=",        "-",         "\t",     "\t\"",     "@,"};
  for (const char* text : texts) {
    std::string want = "[";
    CsvField(want, Cell(text));
    std::string got = "[";
    CsvCell(got, text);
    EXPECT_EQ(got, want) << text;
  }
}

TEST(CsvTest, WritesTheHeaderAndQuotedRows) {
  std::ostringstream out;
  const base::Zone berlin = base::Zone::Named("Europe/Berlin");
  std::vector<Row> rows = {
      {.id = "chk_1",
       .person_id = "per_1",
       .person = "Doe, \"Jo\"",
       .external_id = "=1+1",
       .point_id = "cpt_1",
       .point = " Hall",
       .kind = "in",
       .at_ms = kMonday + 8 * kHour + 5,
       .confidence = 0.8666,
       .source = "auto",
       .edited_by = "",
       .method = "door"},
      {.id = "chk_2",
       .person = "two\nlines",
       .kind = "out",
       .at_ms = 1'751'356'800'123,
       .source = "manual",
       .edited_by = "-owner",
       .method = "manual"},
  };
  ASSERT_TRUE(WriteCSV(out, rows, berlin, "Europe/Berlin"));
  EXPECT_EQ(out.str(),
            "id,person_id,person,external_id,point_id,point,kind,local_time,utc_time,timezone,confidence,source,"
            "edited_by,method\n"
            "chk_1,per_1,\"Doe, \"\"Jo\"\"\",'=1+1,cpt_1,\" Hall\",in,2025-03-03T09:00:00.005+01:00,"
            "2025-03-03T08:00:00.005Z,Europe/Berlin,0.87,auto,,door\n"
            "chk_2,,\"two\nlines\",,,,out,2025-07-01T10:00:00.123+02:00,2025-07-01T08:00:00.123Z,Europe/Berlin,,"
            "manual,'-owner,manual\n");
}

TEST(CsvTest, StopsAtTheFirstFailedWrite) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  std::vector<Row> rows(2000, Row{.id = "chk_x", .kind = "in"});
  EXPECT_FALSE(WriteCSV(out, rows, base::Zone(), "UTC"));
  // Large exports go out in pieces, not built whole.
  std::ostringstream big;
  ASSERT_TRUE(WriteCSV(big, rows, base::Zone(), "UTC"));
  const std::string text = big.str();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2001);
}

}  // namespace
}  // namespace tavrel::checkin
