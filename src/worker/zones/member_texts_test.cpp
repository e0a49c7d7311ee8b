#include "worker/zones/member_texts.h"

#include <gtest/gtest.h>

namespace tavrel::worker {
namespace {

using json::Json;

// Each merge must write what dumping the merged object writes: members on
// either side, replaced, in byte order past ASCII, with escapes and nesting.
TEST(MemberTextsTest, TheMergedTextIsTheDumpOfTheMergedObject) {
  const Json fixed = Json::parse(R"({"actions":[{"kind":"http_post","headers":{"A":"\u2022"}}],"b":null,
      "name":"Caf\u00e9 \"x\"\n","rules":[1,2.5,-3],"schedule":{"open":[]},"\u00e9":true,"zz":{}})");
  const Json cases[] = {
      Json::object(),
      Json::parse(R"({"id":"rzn_1","created_at":1773136800,"status":{"state":"open","until_ms":null}})"),
      Json::parse(R"({"a":0,"zzz":1,"\u00e8":2,"\u00ea":3})"),  // before, after and between the others
      Json::parse(R"({"name":"replaced","rules":null,"actions":[]})"),
      Json::parse(R"({"":"empty key","\t":"tab"})"),
  };
  for (const Json& more : cases) {
    Json merged = fixed;
    for (const auto& [k, v] : more.items()) merged[k] = v;
    std::string text = "[";
    AppendObjectText(text, MemberTextsOf(fixed), more);
    EXPECT_EQ(text, "[" + json::Dump(merged)) << more;
    std::string alone;
    AppendObjectText(alone, {}, more);
    EXPECT_EQ(alone, json::Dump(more));
  }
  EXPECT_TRUE(MemberTextsOf(Json::array({1})).empty());
}

// The members of an ordered object are those of the same object as a Json:
// in key order, each value's objects in key order at every depth.
TEST(MemberTextsTest, AnOrderedObjectGivesTheMembersOfItsJson) {
  const auto ordered = json::OrderedJson::parse(R"({"zz":{"b":[{"y":1,"x":2}],"a":null},"name":"n",
      "\u00e9":{"\u00e8":1,"z":2},"actions":[{"url":"u","kind":"k"}],"":true})");
  EXPECT_EQ(MemberTextsOf(ordered), MemberTextsOf(Json(ordered)));
  EXPECT_EQ(MemberTextsOf(ordered).front(), (std::pair<std::string, std::string>("", "true")));
  EXPECT_TRUE(MemberTextsOf(json::OrderedJson::array({1})).empty());
}

}  // namespace
}  // namespace tavrel::worker
