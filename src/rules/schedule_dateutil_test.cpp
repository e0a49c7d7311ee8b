// Schedules against python-dateutil's rrule, an independent reader of the
// same RRULE subset: over three years, the days on which a window starts
// must be dateutil's occurrences.
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "rules/schedule.h"
#include <date/date.h>

#include "rules/test_support.h"
#include "testkit/process.h"

namespace tavrel::rules {
namespace {

struct Case {
  std::string zone, from, rrule, start, end;
  std::vector<std::string> exdates;
};

std::string DateText(int64_t day) {
  auto ymd = date::year_month_day(date::sys_days(date::days(day)));
  return fmt::format("{:04}-{:02}-{:02}", int{ymd.year()}, unsigned{ymd.month()}, unsigned{ymd.day()});
}

// YYYYMMDD, as an RRULE writes dates.
std::string Compact(int64_t day) {
  std::string text = DateText(day);
  return text.substr(0, 4) + text.substr(5, 2) + text.substr(8, 2);
}

// Seeded random schedules of the subset, each valid.
std::vector<Case> Cases(int64_t first_day) {
  std::mt19937 rng(20251217);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* zones[] = {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe"};
  const char* codes[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  std::vector<Case> cases;
  while (cases.size() < 120) {
    Case c;
    c.zone = zones[pick(4)];
    c.from = fmt::format("{:02}:{:02}", 5 + pick(16), pick(4) * 15);
    std::string freq = std::vector<std::string>{"DAILY", "WEEKLY", "MONTHLY"}[static_cast<size_t>(pick(3))];
    c.rrule = "FREQ=" + freq;
    if (pick(2)) c.rrule += fmt::format(";INTERVAL={}", 1 + pick(4));
    if (freq == "WEEKLY" && pick(3)) {
      std::string days;
      for (int d = 0; d < 7; ++d) {
        if (pick(3) == 0) days += std::string(days.empty() ? "" : ",") + codes[d];
      }
      if (!days.empty()) c.rrule += ";BYDAY=" + days;
    }
    if (freq == "MONTHLY" && pick(3)) {
      int n = 1 + pick(31);
      c.rrule += fmt::format(";BYMONTHDAY={}", pick(3) == 0 ? -n : n);
      if (pick(2)) c.rrule += fmt::format(",{}", -(1 + pick(3)));
    }
    const int64_t start = first_day + pick(60);
    if (pick(4)) c.start = DateText(start);
    switch (pick(4)) {
      case 1: c.rrule += ";UNTIL=" + Compact(start + 200 + pick(500)); break;
      case 2: c.rrule += fmt::format(";UNTIL={}T{:02}{:02}00", Compact(start + 300 + pick(300)), pick(24), pick(60)); break;
      case 3: c.rrule += fmt::format(";UNTIL={}T{:02}0000Z", Compact(start + 300 + pick(300)), pick(24)); break;
      default: break;
    }
    if (pick(3) == 0) c.end = DateText(start + 400 + pick(500));
    for (int i = pick(4); i > 0; --i) {
      std::string ex = DateText(start + pick(300));
      if (std::find(c.exdates.begin(), c.exdates.end(), ex) == c.exdates.end()) c.exdates.push_back(ex);
    }
    Schedule s;
    s.windows = {{c.from, c.from == "05:00" ? "05:01" : "04:00", {}}};
    s.rrule = c.rrule, s.start = c.start, s.end = c.end, s.exdates = c.exdates;
    try {
      Compile(s);
    } catch (const Error&) {
      continue;  // the subset's own refusals (WEEKLY without BYDAY or start, ...)
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

TEST(ScheduleDateutilTest, WindowStartDaysEqualDateutilOccurrences) {
  const int64_t first = *ParseDate("2024-01-01"), last = *ParseDate("2026-12-31");
  std::vector<Case> cases = Cases(first);
  std::string input;
  for (const Case& c : cases) {
    json::Json j = {{"zone", c.zone}, {"from", c.from},   {"rrule", c.rrule},         {"start", c.start},
                    {"end", c.end},   {"exdates", c.exdates}, {"range_start", DateText(first)}, {"range_end", DateText(last)}};
    input += json::Dump(j) + "\n";
  }
  testkit::Result oracle = testkit::Run({"/usr/bin/python3", TAVREL_TESTDATA "/rrule_oracle.py"}, input);
  ASSERT_EQ(oracle.exit_code, 0) << oracle.err;
  std::istringstream lines(oracle.out);
  for (const Case& c : cases) {
    std::string want;
    ASSERT_TRUE(std::getline(lines, want));
    base::Zone zone = base::Zone::Named(c.zone);
    Schedule s;
    s.windows = {{c.from, c.from, {}}};  // a whole day from the start minute: only its start day matters here
    s.rrule = c.rrule, s.start = c.start, s.end = c.end, s.exdates = c.exdates;
    std::string got;
    for (int64_t d = first; d <= last; ++d) {
      if (Contains(s, testing::At(zone, DateText(d) + " " + c.from), zone)) got += (got.empty() ? "" : " ") + DateText(d);
    }
    EXPECT_EQ(got, want) << c.zone << " " << c.from << " " << c.rrule << " start=" << c.start << " end=" << c.end;
  }
}

}  // namespace
}  // namespace tavrel::rules
