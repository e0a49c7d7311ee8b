// The direct reader against the general path it stands in for: whatever it
// reads must be what ParseText and FromJson read, bit for bit; whatever it
// leaves must still read (or fail) as before through Parse.
#include "vision/geom/direct_read.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "vision/geom/geom_testing.h"
#include "vision/geom/json_text.h"
#include "vision/geom/number.h"

namespace tavrel::vision::geom {
namespace {

using namespace testing;

// The general path's zone, or its message.
std::optional<Zone> General(const std::string& text, std::string* message = nullptr) {
  try {
    return Zone::FromJson(ParseText(text));
  } catch (const Error& e) {
    if (message) *message = e.Msg();
    return std::nullopt;
  }
}

// Either nothing, or the general path's very value.
void ExpectAgrees(const std::string& text) {
  auto direct = ReadZoneDirect(text);
  if (!direct) return;
  auto general = General(text);
  ASSERT_TRUE(general) << text;
  EXPECT_TRUE(SameBits(*direct, *general)) << text;
}

std::string Wrap(const std::string& shape) { return R"({"include":[)" + shape + "]}"; }

TEST(DirectReadTest, ReadsNumbersAsTheGeneralReaderDoes) {
  // Signed zeros (the integer -0 is 0), subnormals, the hardest roundings,
  // integers past 2^53, int64 and uint64, long mantissas, every exponent form.
  const char* numbers[] = {"0",
                           "-0",
                           "-0.0",
                           "0e0",
                           "-0e0",
                           "-0E-5",
                           "1e-320",
                           "4.9406564584124654e-324",
                           "2.2250738585072011e-308",
                           "2.2250738585072012e-308",
                           "9007199254740993",
                           "-9007199254740993",
                           "9223372036854775807",
                           "9223372036854775808",
                           "-9223372036854775809",
                           "18446744073709551615",
                           "18446744073709551616",
                           "123456789012345678901234567890",
                           "0.1000000000000000055511151231257827021181583404541015625",
                           "1.7976931348623157e308",
                           "1E2",
                           "1e+2",
                           "0.5e-1",
                           "100000000000000000000000e-23",
                           "0.30000000000000004"};
  for (const char* n : numbers) {
    const std::string text = Wrap(std::string(R"({"type":"rect","x":)") + n + R"(,"y":)" + n + R"(,"w":1,"h":1})");
    SCOPED_TRACE(text);
    ExpectAgrees(text);
    ExpectAgrees(std::string(R"({"aspect":)") + n + "}");
  }
  // The plain forms must take the direct path, or it speeds nothing.
  for (const char* n : {"0", "-0", "-0.0", "9007199254740993", "18446744073709551616", "1E2", "0.30000000000000004"}) {
    EXPECT_TRUE(ReadZoneDirect(std::string(R"({"aspect":)") + n + "}")) << n;
  }
  auto minus_zero = ReadZoneDirect(R"({"aspect":-0})");
  ASSERT_TRUE(minus_zero);
  EXPECT_FALSE(std::signbit(minus_zero->aspect));
}

// A random shape's text with its keys in a random order, numbers in a random
// one of three forms and random white space between tokens.
std::string RandomShapeText(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(-0.5, 1.5);
  auto ws = [&] {
    static const char* spaces[] = {"", "", "", " ", "\n", "\t", "\r\n  "};
    return std::string(spaces[rng() % 7]);
  };
  auto number = [&] {
    double v = unit(rng);
    char buf[64];
    switch (rng() % 4) {
      case 0: return FormatG(v);
      case 1: std::snprintf(buf, sizeof buf, "%.17g", v); break;
      case 2: std::snprintf(buf, sizeof buf, "%.3e", v); break;
      default: std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v * 4) - 1); break;
    }
    return std::string(buf);
  };
  std::vector<std::string> members;
  auto add = [&](const std::string& key, const std::string& value) {
    members.push_back(ws() + "\"" + key + "\"" + ws() + ":" + ws() + value + ws());
  };
  switch (rng() % 3) {
    case 0:
      add("type", "\"rect\"");
      for (const char* k : {"x", "y", "w", "h"}) add(k, number());
      if (rng() % 2) add("rotation", number());
      break;
    case 1:
      add("type", "\"ellipse\"");
      for (const char* k : {"cx", "cy", "rx", "ry"}) add(k, number());
      if (rng() % 2) add("rotation", number());
      break;
    default: {
      std::string points = "[";
      for (size_t i = 0, n = rng() % 6; i < n; ++i) {
        points += (i ? "," : "") + ws() + "[" + ws() + number() + ws() + "," + ws() + number() + ws() + "]" + ws();
      }
      add("type", "\"polygon\"");
      add("points", points + "]");
    }
  }
  std::shuffle(members.begin(), members.end(), rng);
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
  return out + "}";
}

std::string RandomZoneText(std::mt19937_64& rng) {
  std::vector<std::string> members;
  for (const char* key : {"include", "exclude"}) {
    if (rng() % 4 == 0) continue;
    std::string list = "[";
    for (size_t i = 0, n = rng() % 4; i < n; ++i) list += (i ? ", " : "") + RandomShapeText(rng);
    members.push_back("\"" + std::string(key) + "\": " + list + "]");
  }
  if (rng() % 2) members.push_back("\"aspect\":" + FormatG(0.25 + (rng() % 1000) / 250.0));
  std::shuffle(members.begin(), members.end(), rng);
  std::string out = rng() % 2 ? " {" : "{";
  for (size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + members[i];
  return out + "} ";
}

TEST(DirectReadTest, ReadsRandomZonesAsTheGeneralPathDoes) {
  std::mt19937_64 rng(117);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = RandomZoneText(rng);
    auto direct = ReadZoneDirect(text);
    ASSERT_TRUE(direct) << text;
    auto general = General(text);
    ASSERT_TRUE(general) << text;
    ASSERT_TRUE(SameBits(*direct, *general)) << text;
    auto shape = RandomShapeText(rng);
    auto direct_shape = ReadShapeDirect(shape);
    ASSERT_TRUE(direct_shape) << shape;
    ASSERT_TRUE(SameBits(*direct_shape, Shape::FromJson(ParseText(shape)))) << shape;
  }
}

// Every byte of valid zones changed, dropped or doubled in turn: the direct
// reader may take a changed text only where the general path takes it too.
TEST(DirectReadTest, MutatedTextReadsOnlyWhereTheGeneralPathReadsIt) {
  std::mt19937_64 rng(116);
  const std::string alphabet = " \t\n\"\\,:[]{}-+.0123456789eEabnlrtux\xc3\x00";
  for (int round = 0; round < 40; ++round) {
    const std::string base = RandomZoneText(rng);
    for (size_t i = 0; i < base.size(); ++i) {
      std::string changed = base, dropped = base, doubled = base;
      changed[i] = alphabet[rng() % alphabet.size()];
      dropped.erase(i, 1);
      doubled.insert(i, 1, base[i]);
      for (const std::string& text : {changed, dropped, doubled}) {
        ExpectAgrees(text);
        auto direct_shape = ReadShapeDirect(text);
        if (!direct_shape) continue;
        ASSERT_TRUE(SameBits(*direct_shape, Shape::FromJson(ParseText(text)))) << text;
      }
    }
  }
}

// What the direct reader leaves reads through Parse as it always did.
TEST(DirectReadTest, LeavesTheRestToTheGeneralPath) {
  const std::string rect = R"({"type":"rect","x":0.1,"y":0.1,"w":0.5,"h":0.5})";
  const std::string accepted[] = {
      R"({"include":null,"aspect":null})",
      R"({"include":[)" + rect + R"(],"include":[]})",
      R"({"include":[{"type":"rect","x":0.3,"x":0.1,"y":0.1,"w":0.5,"h":0.5}]})",
      R"({"include":[{"type":"\u0072ect","x":0.1,"y":0.1,"w":0.5,"h":0.5}]})",
      "\xef\xbb\xbf{}",
      R"({"aspect":1e-400})",
  };
  for (const std::string& text : accepted) {
    EXPECT_FALSE(ReadZoneDirect(text)) << text;
    auto general = General(text);
    ASSERT_TRUE(general) << text;
    EXPECT_TRUE(SameBits(Zone::Parse(text), *general)) << text;
  }
  const std::string refused[] = {
      "",
      "{",
      R"({"include":[)" + rect + "],}",
      R"({"include":[)" + rect + ",]}",
      R"({"aspect":01})",
      R"({"aspect":1.})",
      R"({"aspect":.5})",
      R"({"aspect":+1})",
      R"({"aspect":1e})",
      R"({"aspect":1e400})",
      R"({"aspect":"1"})",
      R"({"name":"x"})",
      R"({"include":[{"type":"rect","x":0.1,"y":0.1,"w":0.5}]})",
      R"({"include":[{"type":"rect","x":0.1,"y":0.1,"w":0.5,"h":0.5,"cx":1}]})",
      R"({"include":[{"type":"polygon","points":[[1,2,3]]}]})",
      R"({"include":[{"type":"circle"}]})",
      std::string("{\"aspect\":1}\0", 13),
      "{} x",
      "[]",
  };
  for (const std::string& text : refused) {
    EXPECT_FALSE(ReadZoneDirect(text)) << text;
    std::string want;
    ASSERT_FALSE(General(text, &want)) << text;
    EXPECT_EQ(MessageOf([&] { Zone::Parse(text); }), want) << text;
  }
}

}  // namespace
}  // namespace tavrel::vision::geom
