#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrel::json {
namespace {

struct Body {
  std::string name;
  std::optional<int64_t> limit;
  std::optional<bool> on;
};

Body DecodeBody(std::string_view text) {
  ObjectReader r(Parse(text));
  Body b{r.Required<std::string>("name"), r.Optional<int64_t>("limit"), r.Optional<bool>("on")};
  r.Finish();
  return b;
}

TEST(JsonStrict, AcceptsAWellFormedBody) {
  Body b = DecodeBody(R"( {"name":"front","limit":5,"on":null} )");
  EXPECT_EQ(b.name, "front");
  EXPECT_EQ(b.limit, 5);
  EXPECT_FALSE(b.on.has_value());  // null counts as absent
}

TEST(JsonStrict, Refusals) {
  struct Case {
    const char* text;
    const char* message_part;
  } cases[] = {
      {R"({"name":"a"} {"name":"b"})", "json: "},
      {R"({"name":"a"}x)", "json: "},
      {R"({"name":"a","extra":1})", "unknown field \"extra\""},
      {R"({"limit":1})", "missing field \"name\""},
      {R"({"name":7})", "field \"name\""},
      {R"({"name":"a","limit":1.0})", "field \"limit\""},
      {R"({"name":"a","limit":1e3})", "field \"limit\""},
      {R"({"name":"a","limit":"5"})", "field \"limit\""},
      {R"({"name":"a","limit":9223372036854775808})", "field \"limit\""},
      {R"({"name":"a","on":1})", "field \"on\""},
      {R"(["name"])", "expected an object"},
      {"", "json: "},
      {"{\"name\":\"\xff\"}", "json: "},
      {R"({"name":"a")", "json: "},
  };
  EXPECT_THROW(DecodeBody(std::string("{\"name\":\"a\"}\0junk", 17)), DecodeError);
  for (const auto& c : cases) {
    try {
      DecodeBody(c.text);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const DecodeError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << c.text << " -> " << e.what();
      EXPECT_EQ(e.kind(), "json.DecodeError");
    }
  }
}

std::string Nested(size_t depth, char open, char close) { return std::string(depth, open) + std::string(depth, close); }

TEST(JsonStrict, NestingIsBounded) {
  // kMaxDepth levels of lists or objects parse; one more is refused, and so
  // is a deep bomb that would overflow the stack of any recursive copy.
  EXPECT_NO_THROW(Parse(Nested(kMaxDepth, '[', ']')));
  std::string objects;
  for (size_t i = 1; i < kMaxDepth; ++i) objects += R"({"a":)";
  objects += "{}" + std::string(kMaxDepth - 1, '}');
  Json deepest = Parse(objects);
  EXPECT_TRUE(deepest.is_object());
  for (const std::string& text :
       {Nested(kMaxDepth + 1, '[', ']'), R"({"a":)" + objects + "}", Nested(100'000, '[', ']'),
        // Unbalanced bombs are refused by depth before the syntax error.
        std::string(100'000, '[')}) {
    try {
      Parse(text);
      ADD_FAILURE() << "accepted depth of " << text.size() / 2;
    } catch (const DecodeError& e) {
      EXPECT_NE(std::string(e.what()).find("nested deeper than 64"), std::string::npos) << e.what();
    }
  }
}

TEST(JsonStrict, IntegerBounds) {
  EXPECT_EQ(AsInt64(Parse("-9223372036854775808"), "n"), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(AsUint64(Parse("18446744073709551615"), "n"), std::numeric_limits<uint64_t>::max());
  EXPECT_THROW(AsUint64(Parse("-1"), "n"), DecodeError);
  EXPECT_EQ(Convert<std::vector<std::string>>(Parse(R"(["a","b"])"), "l"), (std::vector<std::string>{"a", "b"}));
  EXPECT_THROW(Convert<std::vector<std::string>>(Parse(R"(["a",1])"), "l"), DecodeError);
}

TEST(JsonFloat32, ShortestTextThatReadsBack) {
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {0.9f, "0.9"},
      {0.1f, "0.1"},
      {0.35f, "0.35"},
      {1.0f, "1"},
      {-2.5f, "-2.5"},
      {16777216.0f, "16777216"},
      {1e-7f, "1e-07"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat32(c.value), c.text);
    EXPECT_EQ(std::strtof(FormatFloat32(c.value).c_str(), nullptr), c.value);
  }
}

TEST(JsonFloat32, WritesShortestInsideDocuments) {
  Json j = {{"score", Float32(0.9f)}, {"iou", Float32(0.35f)}, {"bad", Float32(std::nanf(""))}};
  EXPECT_EQ(Dump(j), R"({"bad":0.0,"iou":0.35,"score":0.9})");
  OrderedJson o;
  o["z"] = Float32(0.7f);
  o["a"] = 1;
  EXPECT_EQ(Dump(o), R"({"z":0.7,"a":1})");
}

}  // namespace
}  // namespace tavrel::json
