#include "vision/decode/line_reader.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrel::decode {
namespace {

std::vector<std::string> Lines(std::string_view in, size_t piece) {
  LineReader r;
  std::vector<std::string> out;
  for (size_t at = 0; at < in.size(); at += piece) {
    const std::string_view part = in.substr(at, piece);
    r.Feed(std::span(reinterpret_cast<const uint8_t*>(part.data()), part.size()),
           [&](std::string_view l) { out.emplace_back(l); });
  }
  if (auto rest = r.Rest()) out.push_back(*rest);
  return out;
}

TEST(LineReaderTest, SplitsAcrossReadsAndCapsLongLines) {
  for (size_t piece : {1, 3, 4096}) {
    EXPECT_EQ(Lines("a\r\nbc\n\nd", piece), (std::vector<std::string>{"a", "bc", "", "d"}));
    const std::string flood(1 << 20, 'x');
    const auto lines = Lines(flood + "\nnext\n" + flood, piece);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], std::string(LineReader::kMaxLine, 'x'));
    EXPECT_EQ(lines[1], "next");
    EXPECT_EQ(lines[2], std::string(LineReader::kMaxLine, 'x'));
  }
}

TEST(LineReaderTest, ReadsFramecrcLines) {
  struct Case {
    std::string line;
    std::optional<int64_t> idx;
  };
  const Case cases[] = {
      {"0,          0,          0,        1,        4, 0x00f000f0", 0},
      {"0, 3600, 7200, 3600, 4, 0x1", 2},  // pts over duration
      {"0, 5, 5, 2, 4, 0x1", 2},           // integer division
      {"0, 1, x, 1, 4, 0x1", -1},
      {"0, 1, 1, 0, 4, 0x1", -1},                     // duration 0
      {"0, 1, 1, -3, 4, 0x1", -1},                    // negative duration
      {"0, -6, -6, 1, 4, 0x1", -6},                   // negative: the caller treats it as unknown
      {"0, 1, 99999999999999999999, 1, 4, 0x1", -1},  // does not fit
      {"1, 1, 1, 1, 4, 0x1", std::nullopt},           // another stream
      {"0, 1, 1, 1, 4", std::nullopt},                // five fields
      {"0, 1, 1, 1, 4, 0x1, 7", std::nullopt},        // seven fields
      {"[h264 @ 0x1] Missing reference picture", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FramecrcIndex(c.line), c.idx) << c.line;
}

}  // namespace
}  // namespace tavrel::decode
