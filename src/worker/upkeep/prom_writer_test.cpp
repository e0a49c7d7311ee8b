#include "worker/upkeep/prom_writer.h"

#include <gtest/gtest.h>

namespace tavrel::worker {
namespace {

TEST(PromNumber, ShortestFormPlainBetweenExponentsMinusFourAndFive) {
  const std::pair<double, const char*> cases[] = {
      {0, "0"},           {1, "1"},
      {-1, "-1"},         {100000, "100000"},
      {999999, "999999"}, {1e6, "1e+06"},
      {1234567, "1.234567e+06"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {0.1, "0.1"},
      {3.4, "3.4"},       {1.5e-10, "1.5e-10"},
      {1e100, "1e+100"},  {123456.5, "123456.5"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(PromNumber(v), want) << v;
}

TEST(PromWriter, HeadsOnceAndEscapesLabelValues) {
  PromWriter w;
  w.Head("tavrel_x", "gauge", "a help text \"kept\" as is");
  w.Head("tavrel_x", "gauge", "again");
  w.Value("tavrel_x", {{"did", "a\"b\\c\nd"}, {"stream", "sd"}}, 2);
  w.Value("tavrel_y", {}, -1);
  EXPECT_EQ(w.Text(),
            "# HELP tavrel_x a help text \"kept\" as is\n"
            "# TYPE tavrel_x gauge\n"
            "tavrel_x{did=\"a\\\"b\\\\c\\nd\",stream=\"sd\"} 2\n"
            "tavrel_y -1\n");
}

TEST(PromWriter, SummaryWritesQuantilesThenSumAndCount) {
  vision::runtime::Stats s;
  s.calls = 2;
  s.total = std::chrono::milliseconds(30);
  s.p50 = std::chrono::milliseconds(10);
  s.p95 = std::chrono::milliseconds(20);
  s.max = std::chrono::seconds(2) + std::chrono::milliseconds(5);
  PromWriter w;
  w.Summary("tavrel_stage_seconds", {{"stage", "detect"}}, s);
  EXPECT_EQ(w.Text(),
            "tavrel_stage_seconds{stage=\"detect\",quantile=\"0.5\"} 0.01\n"
            "tavrel_stage_seconds{stage=\"detect\",quantile=\"0.95\"} 0.02\n"
            "tavrel_stage_seconds{stage=\"detect\",quantile=\"1\"} 2.005\n"
            "tavrel_stage_seconds_sum{stage=\"detect\"} 0.03\n"
            "tavrel_stage_seconds_count{stage=\"detect\"} 2\n");
}

}  // namespace
}  // namespace tavrel::worker
