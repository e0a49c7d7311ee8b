#include "httpserver/reply.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "httpserver/recorder.h"

namespace tavrel::httpserver {
namespace {

TEST(Reply, WriteJsonIsCompactWithNewline) {
  ResponseRecorder w;
  WriteJson(w, 201, json::Json{{"b", 1}, {"a", "x"}});
  EXPECT_EQ(w.status(), 201);
  EXPECT_EQ(w.headers().Value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body(), "{\"a\":\"x\",\"b\":1}\n");
}

TEST(Reply, WriteErrorWithRetryAfterSetsTheHeaderAndKeepsTheField) {
  ResponseRecorder w;
  WriteError(w, 429, "rate_limited", "too many attempts", json::Json{{"retry_after", 30}});
  EXPECT_EQ(w.status(), 429);
  EXPECT_EQ(w.headers().Value("Retry-After"), "30");
  EXPECT_EQ(w.body(),
            "{\"error\":{\"code\":\"rate_limited\",\"message\":\"too many attempts\",\"retry_after\":30}}\n");
}

TEST(Reply, WriteErrorExtrasReplaceAndNonIntegerRetryAfterSetsNoHeader) {
  ResponseRecorder w;
  WriteError(w, 422, "invalid_request", "first", json::Json{{"message", "second"}, {"retry_after", "soon"}});
  EXPECT_FALSE(w.headers().Has("Retry-After"));
  auto body = json::Parse(w.body());
  EXPECT_EQ(body["error"]["message"], "second");
  EXPECT_EQ(body["error"]["retry_after"], "soon");
}

TEST(Reply, WriteErrorPutsCodeAndMessageBeforeTheExtras) {
  ResponseRecorder w;
  // Extras that sort before "code" still come after it.
  WriteError(w, 409, "busy", "camera is busy", json::Json{{"attempts", 2}, {"by", "rule"}});
  EXPECT_EQ(w.body(), "{\"error\":{\"code\":\"busy\",\"message\":\"camera is busy\",\"attempts\":2,\"by\":\"rule\"}}\n");
}

TEST(Reply, DecodeAnswersEveryFailureWithItsErrorObject) {
  struct Case {
    std::string name, body, content_type;
    bool allow_empty, too_large;
    int status;
    std::string code;
  } cases[] = {
      {"plain", R"({"a":1})", "application/json", false, false, 0, ""},
      {"charset", R"({"a":1})", "application/json; charset=utf-8", false, false, 0, ""},
      {"upper case type", R"({"a":1})", "Application/JSON", false, false, 0, ""},
      {"empty allowed", "", "", true, false, 0, ""},
      {"empty not allowed, no type", "", "", false, false, 415, "unsupported_media_type"},
      {"empty not allowed, json", "", "application/json", false, false, 400, "bad_json"},
      {"text/json", R"({"a":1})", "text/json", false, false, 415, "unsupported_media_type"},
      {"broken parameter", R"({"a":1})", "application/json; charset", false, false, 415, "unsupported_media_type"},
      {"unknown member", R"({"a":1,"b":2})", "application/json", false, false, 422, "invalid_request"},
      {"wrong type", R"({"a":"1"})", "application/json", false, false, 422, "invalid_request"},
      {"not an object", "[1]", "application/json", false, false, 422, "invalid_request"},
      {"two values", R"({"a":1}{"a":2})", "application/json", false, false, 400, "bad_json"},
      {"cut short", R"({"a":)", "application/json", false, false, 400, "bad_json"},
      {"bad utf-8", "{\"a\":\"\xff\"}", "application/json", false, false, 400, "bad_json"},
      {"nul byte", std::string("{\"a\":1}\0", 8), "application/json", false, false, 400, "bad_json"},
      {"too large", "", "application/json", false, true, 413, "too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.SetBody(c.body, c.too_large);
    if (!c.content_type.empty()) r.headers.Set("Content-Type", c.content_type);
    ResponseRecorder w;
    int64_t a = -1;
    bool ok = Decode(w, r, [&](const json::Json& v) {
      json::ObjectReader reader(v);
      a = reader.Required<int64_t>("a");
      reader.Finish();
    }, c.allow_empty);
    EXPECT_EQ(ok, c.status == 0);
    if (c.status == 0) {
      EXPECT_EQ(a, c.body.empty() ? -1 : 1);
      EXPECT_TRUE(w.body().empty());
      continue;
    }
    EXPECT_EQ(w.status(), c.status);
    auto body = json::Parse(w.body());
    EXPECT_EQ(body["error"]["code"], c.code);
  }
}

TEST(Reply, DecodeMessagesAreTheFixedTexts) {
  auto message = [](std::string body, std::string type, bool too_large) {
    Request r;
    r.SetBody(body, too_large);
    r.headers.Set("Content-Type", type);
    ResponseRecorder w;
    Decode(w, r, [](const json::Json& v) { json::ObjectReader(v).Finish(); });
    return json::Parse(w.body())["error"]["message"].get<std::string>();
  };
  EXPECT_EQ(message("", "application/json", true), "request body too large");
  EXPECT_EQ(message("{}", "text/plain", false), "Content-Type must be application/json");
  EXPECT_EQ(message("{", "application/json", false), "request body is not valid JSON");
  EXPECT_EQ(message(R"({"x":1})", "application/json", false), "unknown field or wrong type in the request");
}

TEST(Reply, InternalErrorLogsWhereAndKindButNotTheText) {
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  ResponseRecorder w;
  InternalError(w, "cameras/list", Error("disk says secret-42", "store.Error"));
  log::SetSink({});
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "{\"error\":{\"code\":\"internal\",\"message\":\"internal error\"}}\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ERROR internal error where=cameras/list kind=store.Error"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("secret-42"), std::string::npos);
}

TEST(Reply, ErrKindNamesTheErrorType) {
  EXPECT_EQ(ErrKind(Error("x", "net.OpError")), "net.OpError");
  EXPECT_EQ(ErrKind(std::out_of_range("x")), "std::out_of_range");
}

}  // namespace
}  // namespace tavrel::httpserver
