#include "rules/schedule.h"

#include <gtest/gtest.h>

#include "rules/test_support.h"

namespace tavrel::rules {
namespace {

using testing::At;
using testing::RefusalOf;

Schedule Short(std::string from, std::string to, std::vector<int64_t> days = {}) {
  Schedule s;
  s.from = std::move(from), s.to = std::move(to), s.days = std::move(days);
  return s;
}

Schedule Windowed(std::vector<Window> windows, std::string rrule = "", std::string start = "") {
  Schedule s;
  s.windows = std::move(windows), s.rrule = std::move(rrule), s.start = std::move(start);
  return s;
}

TEST(ScheduleTest, CompileRefusesInOrderWithTheFirstFailure) {
  Schedule both = Short("08:00", "09:00");
  both.rrule = "FREQ=DAILY";
  Schedule bad_end = Short("08:00", "09:00");
  bad_end.start = "2025-01-10", bad_end.end = "2025-01-09";
  Schedule many_ex = Short("08:00", "09:00");
  many_ex.exdates.assign(367, "2025-01-01");
  Schedule repeat_ex = Short("08:00", "09:00");
  repeat_ex.exdates = {"2025-01-01", "2025-01-01"};
  Schedule bad_override = Short("08:00", "09:00");
  bad_override.override = Override{"maybe", 5};
  Schedule zero_until = Short("08:00", "09:00");
  zero_until.override = Override{"on", 0};
  std::vector<Window> fifteen(15, Window{"08:00", "09:00", {}});
  Schedule bad_start = Short("08:00", "09:00");
  bad_start.start = "2024-2-03";
  Schedule feb30 = Short("08:00", "09:00");
  feb30.end = "2024-02-30";
  Schedule equal_ends = Short("08:00", "09:00");
  equal_ends.start = equal_ends.end = "2025-03-01";

  struct Case {
    Schedule schedule;
    std::string message;
  } cases[] = {
      {both, "schedule takes either from, to and days, or windows and rrule, not both"},
      {Short("8:00", "09:00"), "schedule.from must be HH:MM"},
      {Short("08:00", "24:00"), "schedule.to must be HH:MM"},
      {Short("08:00", "09:60"), "schedule.to must be HH:MM"},
      {Short("08:00", "09:00", {1, 2, 3, 4, 5, 6, 7, 1}), "schedule.days has too many entries"},
      {Short("08:00", "09:00", {0}), "schedule.days must be 1 (Monday) to 7 (Sunday)"},
      {Schedule{}, "schedule needs from and to, or at least one window"},
      {Windowed(fifteen), "schedule.windows has more than 14 windows"},
      {Windowed({{"08:00", "09:00", {}}, {"x", "09:00", {}}}), "schedule.windows[1].from must be HH:MM"},
      {Windowed({{"08:00", "9", {}}}), "schedule.windows[0].to must be HH:MM"},
      {Windowed({{"08:00", "09:00", {8}}}), "schedule.windows[0].days must be 1 (Monday) to 7 (Sunday)"},
      {bad_start, "schedule.start must be a date YYYY-MM-DD"},
      {feb30, "schedule.end must be a date YYYY-MM-DD"},
      {bad_end, "schedule.end is before schedule.start"},
      {many_ex, "schedule.exdates has more than 366 dates"},
      {repeat_ex, "schedule.exdates repeats a date"},
      {bad_override, "schedule.override.state must be on or off"},
      {zero_until, "schedule.override.until_ms must be a time in Unix milliseconds"},
      {equal_ends, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RefusalOf([&] { Compile(c.schedule); }), c.message) << c.message;
  }
}

TEST(ScheduleTest, RRuleRefusalsNameTheirPart) {
  const Window w{"08:00", "09:00", {}};
  struct Case {
    std::string rrule;
    std::string start;
    std::string message;
  } cases[] = {
      {"freq=daily", "", ""},
      {"FREQ=DAILY;", "", "schedule.rrule must be KEY=VALUE parts separated by ;"},
      {"FREQ", "", "schedule.rrule must be KEY=VALUE parts separated by ;"},
      {" FREQ = WEEKLY ; BYDAY=MO", "", ""},
      {"FREQ=WEEKLY;BYDAY=MO, WE", "", "schedule.rrule BYDAY must be MO, TU, WE, TH, FR, SA or SU (no ordinals)"},
      {"FREQ=WEEKLY;BYDAY=1MO", "", "schedule.rrule BYDAY must be MO, TU, WE, TH, FR, SA or SU (no ordinals)"},
      {"FREQ=WEEKLY;BYDAY=MO,MO", "", "schedule.rrule BYDAY repeats a day"},
      {"FREQ=DAILY;FREQ=WEEKLY", "", "schedule.rrule has FREQ twice"},
      {"FREQ=DAILY;COUNT=3", "", "schedule.rrule COUNT is not supported: use UNTIL or end"},
      {"FREQ=DAILY;BYSETPOS=1", "", "schedule.rrule BYSETPOS is not supported"},
      {"FREQ=DAILY;BYHOUR=1", "", "schedule.rrule BYHOUR is not supported: use windows"},
      {"FREQ=DAILY;BYMINUTE=1", "", "schedule.rrule BYMINUTE is not supported: use windows"},
      {"FREQ=DAILY;BYSECOND=1", "", "schedule.rrule BYSECOND is not supported: use windows"},
      {"FREQ=DAILY;BYWEEKNO=1", "", "schedule.rrule BYWEEKNO is not supported"},
      {"FREQ=DAILY;BYYEARDAY=1", "", "schedule.rrule BYYEARDAY is not supported"},
      {"FREQ=DAILY;BYMONTH=1", "", "schedule.rrule BYMONTH is not supported: use start and end"},
      {"FREQ=YEARLY", "", "schedule.rrule FREQ must be DAILY, WEEKLY or MONTHLY"},
      {"FREQ=DAILY;WKST=SU", "", "schedule.rrule WKST must be MO: weeks start on Monday"},
      {"FREQ=DAILY;INTERVAL=0", "", "schedule.rrule INTERVAL must be 1 to 366"},
      {"FREQ=DAILY;INTERVAL=+2", "", "schedule.rrule INTERVAL must be 1 to 366"},
      {"FREQ=DAILY;INTERVAL=367", "2025-01-01", "schedule.rrule INTERVAL must be 1 to 366"},
      {"FREQ=DAILY;INTERVAL=99999999999999999999", "2025-01-01", "schedule.rrule INTERVAL must be 1 to 366"},
      {"FREQ=MONTHLY;BYMONTHDAY=0", "", "schedule.rrule BYMONTHDAY must be 1 to 31 or -1 to -31"},
      {"FREQ=MONTHLY;BYMONTHDAY=-32", "", "schedule.rrule BYMONTHDAY must be 1 to 31 or -1 to -31"},
      {"FREQ=MONTHLY;BYMONTHDAY=1,1", "", "schedule.rrule BYMONTHDAY repeats a day"},
      {"FREQ=DAILY;UNTIL=2025011", "", "schedule.rrule UNTIL must be YYYYMMDD, YYYYMMDDTHHMMSS or YYYYMMDDTHHMMSSZ"},
      {"FREQ=DAILY;UNTIL=20250230", "", "schedule.rrule UNTIL must be YYYYMMDD, YYYYMMDDTHHMMSS or YYYYMMDDTHHMMSSZ"},
      {"FREQ=DAILY;UNTIL=20250110T250000", "", "schedule.rrule UNTIL must be YYYYMMDD, YYYYMMDDTHHMMSS or YYYYMMDDTHHMMSSZ"},
      {"FREQ=DAILY;UNTIL=20250110T080000Z", "", ""},
      {"FREQ=DAILY;X-FOO=1", "", "schedule.rrule has an unknown part: FREQ, INTERVAL, BYDAY, BYMONTHDAY, UNTIL and WKST are supported"},
      {"INTERVAL=2", "2025-01-01", "schedule.rrule needs FREQ"},
      {"FREQ=DAILY;BYDAY=MO", "", "schedule.rrule BYDAY needs FREQ=WEEKLY"},
      {"FREQ=WEEKLY;BYMONTHDAY=1", "", "schedule.rrule BYMONTHDAY needs FREQ=MONTHLY"},
      {"FREQ=DAILY;INTERVAL=2", "", "schedule.start is required when INTERVAL is more than 1: it is the first day the interval counts from"},
      {"FREQ=WEEKLY", "", "schedule.rrule FREQ=WEEKLY needs BYDAY or schedule.start"},
      {"FREQ=MONTHLY", "", "schedule.rrule FREQ=MONTHLY needs BYMONTHDAY or schedule.start"},
      {"FREQ=DAILY;UNTIL=20241231", "2025-01-01", "schedule.rrule UNTIL is before schedule.start"},
      {"FREQ=DAILY;UNTIL=20241231T120000Z", "2025-01-01", ""},
      {"FREQ=DAILY;" + std::string(250, 'X'), "", "schedule.rrule is longer than 256 characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RefusalOf([&] { Compile(Windowed({w}, c.rrule, c.start)); }), c.message) << c.rrule;
  }
}

struct ContainsCase {
  const char* what;
  Schedule schedule;
  const char* local;  // "YYYY-MM-DD HH:MM" in the zone
  bool inside;
};

void ExpectContains(const base::Zone& zone, const std::vector<ContainsCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(Contains(c.schedule, At(zone, c.local), zone), c.inside) << c.what << " at " << c.local;
  }
}

// The windows and dates the owner sees, in three zones: every moment is
// read as local wall time, so the answers are the same in each.
TEST(ScheduleTest, ContainsReadsWindowsInTheZone) {
  Schedule friday_night = Windowed({{"22:00", "06:00", {5}}});
  Schedule whole_day = Windowed({{"08:00", "08:00", {}}});
  Schedule office = Short("09:00", "17:00");
  Schedule biweekly = Windowed({{"00:00", "00:00", {}}}, "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE", "2025-01-08");
  Schedule last_day = Windowed({{"00:00", "00:00", {}}}, "FREQ=MONTHLY;BYMONTHDAY=-1");
  Schedule day31 = Windowed({{"00:00", "00:00", {}}}, "FREQ=MONTHLY;BYMONTHDAY=31");
  Schedule until_local7 = Windowed({{"07:00", "10:00", {}}}, "FREQ=DAILY;UNTIL=20250110T080000");
  Schedule until_local9 = Windowed({{"09:00", "10:00", {}}}, "FREQ=DAILY;UNTIL=20250110T080000");
  Schedule monthly_start31 = Windowed({{"00:00", "00:00", {}}}, "FREQ=MONTHLY", "2025-01-31");
  Schedule with_dates = Short("00:00", "00:00");
  with_dates.start = "2025-01-10", with_dates.end = "2025-01-12", with_dates.exdates = {"2025-01-11"};
  Schedule invalid = Short("25:00", "26:00");
  Schedule daily3 = Windowed({{"10:00", "11:00", {}}}, "FREQ=DAILY;INTERVAL=3", "2025-01-01");

  std::vector<ContainsCase> cases = {
      {"friday night, friday", friday_night, "2025-01-10 23:30", true},
      {"friday night, after midnight", friday_night, "2025-01-11 02:00", true},
      {"friday night, saturday night", friday_night, "2025-01-11 23:30", false},
      {"friday night, thursday's", friday_night, "2025-01-10 02:00", false},
      {"whole day", whole_day, "2025-01-10 03:00", true},
      {"office start", office, "2025-01-10 09:00", true},
      {"office end", office, "2025-01-10 17:00", false},
      {"biweekly start wednesday", biweekly, "2025-01-08 12:00", true},
      {"biweekly same monday", biweekly, "2025-01-06 12:00", false},  // before start
      {"biweekly next week", biweekly, "2025-01-13 12:00", false},
      {"biweekly second monday", biweekly, "2025-01-20 12:00", true},
      {"biweekly second wednesday", biweekly, "2025-01-22 12:00", true},
      {"biweekly tuesday", biweekly, "2025-01-21 12:00", false},
      {"last day january", last_day, "2025-01-31 12:00", true},
      {"last day february", last_day, "2025-02-28 12:00", true},
      {"not last day", last_day, "2025-02-27 12:00", false},
      {"day 31 in january", day31, "2025-01-31 12:00", true},
      {"day 31 skips april", day31, "2025-04-30 12:00", false},
      {"until 08:00, window 07:00, last day", until_local7, "2025-01-10 07:30", true},
      {"until 08:00, window 09:00, last day", until_local9, "2025-01-10 09:30", false},
      {"until, day after", until_local7, "2025-01-11 07:30", false},
      {"start on the 31st, february", monthly_start31, "2025-02-28 12:00", false},
      {"start on the 31st, march", monthly_start31, "2025-03-31 12:00", true},
      {"dates: start", with_dates, "2025-01-10 12:00", true},
      {"dates: exdate", with_dates, "2025-01-11 12:00", false},
      {"dates: end", with_dates, "2025-01-12 12:00", true},
      {"dates: after end", with_dates, "2025-01-13 12:00", false},
      {"invalid never active", invalid, "2025-01-10 12:00", false},
      {"every third day, day 0", daily3, "2025-01-01 10:30", true},
      {"every third day, day 1", daily3, "2025-01-02 10:30", false},
      {"every third day, day 3", daily3, "2025-01-04 10:30", true},
  };
  for (const char* name : {"UTC", "Europe/Berlin", "America/New_York"}) {
    SCOPED_TRACE(name);
    ExpectContains(base::Zone::Named(name), cases);
  }
}

TEST(ScheduleTest, OverrideWinsUntilItsTimePasses) {
  base::Zone utc;
  const int64_t now = At(utc, "2025-01-10 03:00");
  Schedule s = Short("09:00", "17:00");
  s.override = Override{"on", now + 1};
  EXPECT_TRUE(Contains(s, now, utc));
  s.override = Override{"on", now};
  EXPECT_FALSE(Contains(s, now, utc));
  const int64_t office_hours = At(utc, "2025-01-10 10:00");
  EXPECT_TRUE(Contains(s, office_hours, utc));  // the override "on" has passed
  s.override = Override{"off", office_hours + 1};
  EXPECT_FALSE(Contains(s, office_hours, utc));
  EXPECT_TRUE(Contains(std::nullopt, now, utc));
}

// Over the nights clocks change: a window is read in wall time, and one
// that begins in the skipped hour still belongs to its day.
TEST(ScheduleTest, ContainsAcrossDaylightSavingNights) {
  base::Zone berlin = base::Zone::Named("Europe/Berlin");
  // 2025-03-30 02:00 does not exist in Berlin; 2025-10-26 02:00-03:00 is repeated.
  Schedule night = Windowed({{"01:30", "03:30", {7}}}, "FREQ=DAILY;UNTIL=20250330T023000");
  EXPECT_TRUE(Contains(night, At(berlin, "2025-03-30 03:15"), berlin));
  EXPECT_FALSE(Contains(night, At(berlin, "2025-03-30 03:45"), berlin));
  Schedule skipped_start = Windowed({{"02:30", "04:00", {}}}, "FREQ=DAILY;UNTIL=20250330T020000Z");
  // 02:30 local never happens on 30 March: the earliest instant it can name
  // is the shift itself, 01:00 UTC, which is not after the UNTIL at 02:00 UTC.
  EXPECT_TRUE(Contains(skipped_start, At(berlin, "2025-03-30 03:30"), berlin));
  Schedule repeated = Short("02:00", "03:00", {7});
  const int64_t first_pass = At(berlin, "2025-10-26 02:30");  // earliest: still summer time
  EXPECT_TRUE(Contains(repeated, first_pass, berlin));
  EXPECT_TRUE(Contains(repeated, first_pass + 3600 * 1000, berlin));  // the same wall time again
  base::Zone lord_howe = base::Zone::Named("Australia/Lord_Howe");
  Schedule morning = Short("06:00", "07:00");
  EXPECT_TRUE(Contains(morning, At(lord_howe, "2025-04-06 06:10"), lord_howe));
  EXPECT_FALSE(Contains(morning, At(lord_howe, "2025-04-06 07:10"), lord_howe));
}

TEST(ScheduleTest, ClockDateAndWeekdayReaders) {
  EXPECT_EQ(ParseClock("00:00"), 0);
  EXPECT_EQ(ParseClock("23:59"), 1439);
  for (const char* bad : {"24:00", "7:00", "07:0", "07-00", " 7:00", "+7:00", "07:60"}) EXPECT_FALSE(ParseClock(bad)) << bad;
  EXPECT_EQ(ParseDate("1970-01-01"), 0);
  EXPECT_EQ(ParseDate("1969-12-31"), -1);
  EXPECT_EQ(ParseDate("2024-02-29"), 19782);
  for (const char* bad : {"2023-02-29", "2024-2-03", "2024-02-3", "20240203", "2024-02-03 ", "+024-02-03"}) {
    EXPECT_FALSE(ParseDate(bad)) << bad;
  }
  base::Zone utc;
  EXPECT_EQ(IsoWeekday(0, utc), 4);  // a Thursday
  EXPECT_EQ(IsoWeekday(At(utc, "2025-01-12 23:59"), utc), 7);
  EXPECT_EQ(IsoWeekday(At(base::Zone::Named("America/New_York"), "2025-01-12 23:59"), base::Zone::Named("America/New_York")), 7);
  EXPECT_EQ(IsoWeekday(-1, utc), 3);
}

}  // namespace
}  // namespace tavrel::rules
