#include "pairing/qr.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/error.h"

namespace tavrel::pairing {
namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  EXPECT_EQ(start, text.size()) << "output must end with a line feed";
  return out;
}

// Characters of a line: every block is three UTF-8 bytes, a space one.
size_t Cells(std::string_view line) {
  size_t n = 0;
  for (unsigned char c : line) n += (c & 0xc0) != 0x80;
  return n;
}

const std::string kFull = "\u2588";

TEST(QR, VersionOneSymbolWithoutColour) {
  // A short upper-case text fits a 21-module symbol: 25 columns with the
  // quiet zone, 13 lines of two rows.
  std::vector<std::string> lines = Lines(RenderQR("HELLO", false));
  ASSERT_EQ(lines.size(), 13u);
  for (const auto& l : lines) EXPECT_EQ(Cells(l), 25u) << l;
  // The quiet zone is light and drawn inked: the top line is all full blocks,
  // the bottom line (quiet row 24 plus the light row beyond) too.
  std::string all_full;
  for (int i = 0; i < 25; ++i) all_full += kFull;
  EXPECT_EQ(lines.front(), all_full);
  EXPECT_EQ(lines.back(), all_full);
  EXPECT_EQ(lines[5].substr(0, 2 * kFull.size()), kFull + kFull);
}

TEST(QR, VersionOneSymbolWithColour) {
  std::vector<std::string> lines = Lines(RenderQR("HELLO", true));
  ASSERT_EQ(lines.size(), 13u);
  const std::string on = "\x1b[38;5;16;48;5;231m", off = "\x1b[0m";
  for (const auto& l : lines) {
    ASSERT_EQ(l.substr(0, on.size()), on);
    ASSERT_EQ(l.substr(l.size() - off.size()), off);
    EXPECT_EQ(Cells(l.substr(on.size(), l.size() - on.size() - off.size())), 25u);
  }
  EXPECT_EQ(lines.front(), on + std::string(25, ' ') + off);
  // The line of rows 2 and 3 (the finder pattern's top two rows): two light
  // quiet columns, then the finder's dark left edge.
  std::string body = lines[1].substr(on.size());
  EXPECT_EQ(body.substr(0, 2), "  ");
  EXPECT_EQ(body.substr(2, kFull.size()), kFull);
}

TEST(QR, PairingLinkAndRefusals) {
  std::string link = "tavrel://pair?v=1&id=0123456789abcdef0123456789abcdef&h=192.168.1.20:8443&c=04718263";
  std::vector<std::string> lines = Lines(RenderQR(link, false));
  ASSERT_FALSE(lines.empty());
  size_t cells = Cells(lines[0]);
  EXPECT_EQ((cells - 4 - 21) % 4, 0u);
  EXPECT_EQ(lines.size(), (cells + 1) / 2);

  EXPECT_THROW(RenderQR(std::string(8000, 'x'), false), Error);
  EXPECT_THROW(RenderQR(std::string("a\0b", 3), false), Error);
}

}  // namespace
}  // namespace tavrel::pairing
