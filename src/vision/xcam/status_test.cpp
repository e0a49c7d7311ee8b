#include "vision/xcam/status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json.h"

namespace tavrel::xcam {
namespace {

std::string Golden() {
  std::ifstream in(std::string(TAVREL_TESTDATA) + "/golden/status.json");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(StatusJsonTest, ReadsBackWhatItWrites) {
  std::string text = Golden();
  ASSERT_FALSE(text.empty());
  Status s = StatusFromJson(json::Parse(text));
  EXPECT_EQ(json::Dump(StatusJson(s)), text);
  EXPECT_EQ(s.day_model, "learned");
  EXPECT_EQ(s.cameras.size(), 3u);
  EXPECT_TRUE(s.day.ready);
  // The zero status (no day model) reads back too.
  Status zero;
  EXPECT_EQ(json::Dump(StatusJson(StatusFromJson(json::Parse(json::Dump(StatusJson(zero)))))),
            json::Dump(StatusJson(zero)));
  EXPECT_EQ(zero.need_queries, 200);
}

TEST(StatusJsonTest, RefusesWhatItNeverWrites) {
  json::Json good = json::Parse(Golden());
  struct Case {
    const char* name;
    std::function<void(json::Json&)> spoil;
  } cases[] = {
      {"unknown key", [](json::Json& v) { v["extra"] = 1; }},
      {"no time", [](json::Json& v) { v.erase("trained"); }},
      {"negative count", [](json::Json& v) { v["tracks"] = -1; }},
      {"unknown day model", [](json::Json& v) { v["day_model"] = "better"; }},
      {"bad camera", [](json::Json& v) { v["cameras"][0]["wrong"] = "none"; }},
      {"cameras not a list", [](json::Json& v) { v["cameras"] = json::Json::object(); }},
      {"too many cameras",
       [](json::Json& v) {
         v["cameras"] = json::Json::array({});
         v["cameras"].get_ref<json::Json::array_t&>().resize(257, v["pairs"][0]);
       }},
      {"negative recall", [](json::Json& v) { v["pairs"][0]["recall"] = -0.5; }},
      {"long key", [](json::Json& v) { v["views"][0]["key"] = std::string(600, 'k'); }},
      {"bad point", [](json::Json& v) { v["body"]["ready"] = 1; }},
  };
  for (const Case& c : cases) {
    json::Json v = good;
    c.spoil(v);
    EXPECT_THROW(StatusFromJson(v), Error) << c.name;
  }
}

}  // namespace
}  // namespace tavrel::xcam
