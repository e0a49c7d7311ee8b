#include "xiaomi/login_reply.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "httpclient/request.h"
#include "testkit/error_text.h"

namespace tavrel::xiaomi {
namespace {

TEST(LoginReply, ThePrefixIsRequired) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {"&&&START&&&{\"a\":1}", true}, {"&&&START&&&", false},  // passes the prefix test, fails as JSON
      {"&&&START&", false},                                    // 9 bytes
      {"0123456789", false},                                   // 10 bytes
      {"{\"a\":1}", false},                                    // no prefix
      {"&&&START&&&{bad", false},                              // bad JSON
      {"&&&START&&&[1]", false},                               // not an object
  };
  for (const auto& c : cases) {
    bool ok = true;
    try {
      EXPECT_EQ(ReadLoginResponse(c.body)["a"], 1);
    } catch (const Error&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.ok) << c.body;
  }
}

TEST(LoginReply, RefusalsKeepOnlyCodeAndDescription) {
  const json::Json reply = {
      {"code", 70016},    {"desc", "wrong"}, {"qs", "QS"}, {"_sign", "SIGN"}, {"location", "https://x/?t=LOC"},
      {"passToken", "PT"}};
  EXPECT_EQ(RefusedText(reply), "xiaomi: the account service refused the step: code 70016: wrong");
}

TEST(LoginReply, CookiesAndPragma) {
  httpclient::Reply r;
  r.headers = {{"Set-Cookie", "userId=42; path=/"},
               {"set-cookie", "passToken=\"abc\"; secure"},
               {"Set-Cookie", "broken"},
               {"Set-Cookie", "serviceToken="}};
  EXPECT_EQ(SetCookie(r, "userId"), "42");
  EXPECT_EQ(SetCookie(r, "passToken"), "abc");
  EXPECT_EQ(SetCookie(r, "serviceToken"), "");
  EXPECT_EQ(SetCookie(r, "cUserId"), std::nullopt);

  EXPECT_EQ(PragmaSecurity(R"({"ssecurity":"c2Vj","nonce":1})"), "c2Vj");
  EXPECT_EQ(PragmaSecurity(R"({"nonce":1})"), std::nullopt);
  for (const char* bad : {"", "{", "[1]", "ssecurity"})
    EXPECT_EQ(testkit::ErrorText([&] { PragmaSecurity(bad); }), "xiaomi: malformed Extension-Pragma header") << bad;
}

}  // namespace
}  // namespace tavrel::xiaomi
