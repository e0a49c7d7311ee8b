#include "store/json_list.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tavrel::store {
namespace {

// What the parser alone makes of text, the list or its refusal.
std::optional<std::vector<std::string>> Parsed(const std::string& text) {
  try {
    const auto j = nlohmann::json::parse(text);
    if (j.is_null()) return std::vector<std::string>{};
    return j.get<std::vector<std::string>>();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TEST(DecodeList, ReadsEveryTextAsTheParserDoes) {
  const std::vector<std::string> texts = {"[]",
                                          "null",
                                          R"([""])",
                                          R"(["a"])",
                                          R"(["per_0000000000000001","per_2"])",
                                          R"(["a","","b"])",
                                          R"(["a" ,"b"])",
                                          R"([ "a"])",
                                          R"(["a",])",
                                          R"(["a"]])",
                                          R"(["a"]x)",
                                          R"(["a")",
                                          R"(["])",
                                          R"([","])",
                                          R"(["a\"b"])",
                                          R"(["a\\b"])",
                                          R"(["a\u0041"])",
                                          "[\"a\tb\"]",
                                          "[\"\xc3\xa9t\xc3\xa9\"]",
                                          "[\"\xff\"]",
                                          "[\"\x7f\"]",
                                          R"(["a",1])",
                                          R"([1])",
                                          R"({"a":"b"})",
                                          R"("a")",
                                          R"(["a"],["b"])",
                                          R"([["a"]])",
                                          "",
                                          R"(["a","b","c","d","e","f"])",
                                          "[\"a\"]\n"};
  for (const std::string& text : texts) {
    const auto want = Parsed(text);
    try {
      const std::vector<std::string> got = DecodeList(text, "col");
      ASSERT_TRUE(want.has_value()) << text << " decoded, the parser refuses it";
      EXPECT_EQ(got, *want) << text;
    } catch (const Error& e) {
      EXPECT_FALSE(want.has_value()) << text << " refused: " << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("store: decode col: ", 0), 0u) << e.what();
    }
  }
}

}  // namespace
}  // namespace tavrel::store
