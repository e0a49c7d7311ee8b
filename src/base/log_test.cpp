#include "base/log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tavrel::log {
namespace {

std::string Tail(const std::string& line) { return line.substr(line.find(' ', line.find(' ') + 1) + 1); }

TEST(Log, FormatsMessageAndAttributes) {
  std::string line = Format(0, Level::kWarn, "stream lost",
                            {{"did", "123"}, {"retries", 3}, {"ok", false}, {"note", "two words"}, {"empty", ""},
                             {"q", "say \"hi\"\n"}, {"ratio", 0.5}});
  EXPECT_EQ(Tail(line), R"(WARN stream lost did=123 retries=3 ok=false note="two words" empty="" q="say \"hi\"\n" ratio=0.5)");
  // Date and time lead the line: "YYYY/MM/DD hh:mm:ss".
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[13], ':');
}

TEST(Log, ErrorsCarryTheirKind) {
  tavrel::Error e("store: migrate 001: disk full", "store.Error");
  EXPECT_EQ(Tail(Format(0, Level::kError, "failed", {Err(e)})),
            R"(ERROR failed err="store: migrate 001: disk full" kind=store.Error)");
  std::invalid_argument plain("bad");
  EXPECT_EQ(Tail(Format(0, Level::kError, "failed", {Err(plain)})), "ERROR failed err=bad kind=std::invalid_argument");
}

TEST(Log, ControlBytesCannotForgeLines) {
  std::string line = Format(0, Level::kInfo, "m", {{"v", std::string("a\rb\x1b[31m", 9)}});
  EXPECT_EQ(line.find('\r'), std::string::npos);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
}

TEST(Log, SinkGetsWholeLinesAndLevelFilters) {
  std::vector<std::string> lines;
  SetSink([&](std::string_view l) { lines.emplace_back(l); });
  SetLevel(Level::kInfo);
  Debug("hidden");
  Info("shown", {{"k", 1}});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) Info("many", {{"i", i}});
    });
  }
  for (auto& t : threads) t.join();
  SetSink(nullptr);
  ASSERT_EQ(lines.size(), 401u);
  EXPECT_NE(lines[0].find("INFO shown k=1"), std::string::npos);
  for (const auto& l : lines) {
    EXPECT_EQ(l.back(), '\n');
    EXPECT_EQ(l.find('\n'), l.size() - 1);
  }
}

}  // namespace
}  // namespace tavrel::log
