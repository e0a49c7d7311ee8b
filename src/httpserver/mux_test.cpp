#include "httpserver/mux.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/log_limit.h"
#include "httpserver/recorder.h"
#include "httpserver/reply.h"
#include "testkit/log_capture.h"

namespace tavrel::httpserver {
namespace {

using testkit::LogCapture;

HandlerFunc Reply(std::string text) {
  return [text](ResponseWriter& w, Request& r) {
    json::Json body = {{"route", text}, {"id", r.PathValue("id")}, {"did", r.PathValue("did")}, {"query", r.query}};
    WriteJson(w, 200, body);
  };
}

RouteTable Table() {
  return {
      {"GET", "/v1/status", Reply("status"), 0},
      {"GET", "/v1/events/summary", Reply("summary"), 0},
      {"GET", "/v1/events/{id}", Reply("event"), 0},
      {"DELETE", "/v1/events/{id}", Reply("delete event"), 0},
      {"GET", "/v1/cameras/{did}/snapshot", Reply("snapshot"), 0},
      {"GET", "/v1/cameras", Reply("cameras"), 0},
      {"PUT", "/v1/audio", Reply("audio"), 4096},
      {"POST", "/v1/nothing", Reply("nothing"), -5},
  };
}

struct Served {
  ResponseRecorder w;
  Request r;
  uint64_t limit;
};

Served ServeOn(const Mux& mux, std::string method, std::string target) {
  Served s;
  s.r.method = std::move(method);
  s.r.target = target;
  auto q = target.find('?');
  s.r.path = target.substr(0, q);
  if (q != std::string::npos) s.r.query = target.substr(q + 1);
  s.limit = mux.Prepare(s.r);
  mux.Serve(s.w, s.r);
  return s;
}

TEST(Mux, MatchesMostSpecificRouteAndFallsToNotFound) {
  Mux mux({.listener = "api"}, Table());
  struct Case {
    std::string method, path, route, id;
  } cases[] = {
      {"GET", "/v1/events/summary", "GET /v1/events/summary", ""},
      {"GET", "/v1/events/evt_1", "GET /v1/events/{id}", "evt_1"},
      {"DELETE", "/v1/events/summary", "DELETE /v1/events/{id}", "summary"},
      {"GET", "/v1/events/a%2Fb", "GET /v1/events/{id}", "a/b"},
      {"HEAD", "/v1/status", "GET /v1/status", ""},
      {"DELETE", "/v1/status", "", ""},
      {"GET", "/v1/status/", "", ""},
      {"GET", "/v1/events/", "", ""},
      {"GET", "/v1/events/%zz", "", ""},
      {"GET", "/v1", "", ""},
      {"GET", "/", "", ""},
      {"GET", "*", "", ""},
      {"get", "/v1/status", "", ""},
      {"GET", "/v1/cameras/x/snapshot/extra", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto s = ServeOn(mux, c.method, c.path);
    EXPECT_EQ(s.r.route, c.route);
    if (c.route.empty()) {
      EXPECT_EQ(s.w.status(), 404);
      EXPECT_EQ(s.w.body(), "{\"error\":{\"code\":\"not_found\",\"message\":\"no such endpoint\"}}\n");
    } else {
      EXPECT_EQ(s.w.status(), 200);
      EXPECT_EQ(s.r.PathValue("id"), c.id);
    }
  }
}

TEST(Mux, CatchAllCarriesOnlyTheContentTypeAndIsNotLogged) {
  LogCapture logs;
  Mux mux({.listener = "api"}, Table());
  auto s = ServeOn(mux, "DELETE", "/v1/status");
  std::vector<std::string> names;
  for (const auto& [n, v] : s.w.headers()) names.push_back(n);
  EXPECT_EQ(names, std::vector<std::string>{"Content-Type"});
  EXPECT_EQ(s.w.headers().Value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(Mux, RouteRepliesCarryNoStoreAndNosniff) {
  Mux mux({.listener = "api"}, Table());
  auto s = ServeOn(mux, "GET", "/v1/cameras");
  EXPECT_EQ(s.w.headers().Value("Cache-Control"), "no-store");
  EXPECT_EQ(s.w.headers().Value("X-Content-Type-Options"), "nosniff");
}

TEST(Mux, BodyLimitsOfRoutes) {
  Mux mux({.listener = "api"}, Table());
  EXPECT_EQ(ServeOn(mux, "GET", "/v1/status").limit, 1u << 20);
  EXPECT_EQ(ServeOn(mux, "PUT", "/v1/audio").limit, 4096u);
  EXPECT_EQ(ServeOn(mux, "POST", "/v1/nothing").limit, 0u);
  EXPECT_EQ(ServeOn(mux, "GET", "/nowhere").limit, 0u);
}

TEST(Mux, RefusesDuplicateKeysAndBadPatterns) {
  EXPECT_THROW(Mux({}, {{"GET", "/a", Reply("1"), 0}, {"GET", "/a", Reply("2"), 0}}), Error);
  EXPECT_THROW(Mux({}, {{"GET", "a", Reply("1"), 0}}), Error);
  EXPECT_NO_THROW(Mux({}, {{"GET", "/a", Reply("1"), 0}, {"POST", "/a", Reply("2"), 0}}));
}

TEST(Mux, HandlerPanicIsAnswered500AndLogged) {
  LogCapture logs(log::Level::kDebug);
  RouteTable table = {
      {"GET", "/before", [](ResponseWriter&, Request&) { throw std::runtime_error("secret detail"); }, 0},
      {"GET", "/after",
       [](ResponseWriter& w, Request&) {
         WriteJson(w, 200, json::Json{{"ok", true}});
         throw Error("late");
       },
       0},
      {"GET", "/silent", [](ResponseWriter&, Request&) {}, 0},
  };
  Mux mux({.listener = "pair"}, table);

  auto before = ServeOn(mux, "GET", "/before");
  EXPECT_EQ(before.w.status(), 500);
  EXPECT_EQ(before.w.body(), "{\"error\":{\"code\":\"internal\",\"message\":\"internal error\"}}\n");
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("ERROR handler panic listener=pair route=\"GET /before\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("DEBUG request listener=pair route=\"GET /before\" status=500"), std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[0].find("secret detail"), std::string::npos);

  auto after = ServeOn(mux, "GET", "/after");
  EXPECT_EQ(after.w.status(), 200);
  EXPECT_EQ(after.w.body(), "{\"ok\":true}\n");

  ServeOn(mux, "GET", "/silent");
  auto silent = logs.With({"/silent"});
  ASSERT_EQ(silent.size(), 1u);
  EXPECT_NE(silent[0].find("status=0"), std::string::npos);
}

TEST(Mux, QuietRoutesAreLoggedOnlyWhenSlowOrFailing) {
  LogCapture logs(log::Level::kDebug);
  base::FakeClock clock;
  int64_t delay_ms = 0;
  int status = 200;
  RouteTable table = {{"GET", "/v1/status",
                       [&](ResponseWriter& w, Request&) {
                         clock.Advance(std::chrono::milliseconds(delay_ms));
                         WriteJson(w, status, json::Json::object());
                       },
                       0}};
  Mux mux({.listener = "api", .quiet = {"GET /v1/status"}, .clock = &clock}, table);
  struct Case {
    int64_t delay_ms;
    int status;
    bool logged;
  } cases[] = {{30, 200, false}, {499, 304, false}, {600, 200, true}, {5, 503, true}, {0, 404, true}};
  for (const auto& c : cases) {
    delay_ms = c.delay_ms;
    status = c.status;
    size_t before = logs.With({" request "}).size();
    ServeOn(mux, "GET", "/v1/status");
    EXPECT_EQ(logs.With({" request "}).size() - before, c.logged ? 1u : 0u) << c.delay_ms << " " << c.status;
  }
  EXPECT_NE(logs.With({" request "}).back().find("took=0ms"), std::string::npos);
}

TEST(Mux, RequestLogNamesTheRouteNeverThePathOrQuery) {
  LogCapture logs(log::Level::kDebug);
  Mux mux({.listener = "api"}, Table());
  ServeOn(mux, "GET", "/v1/cameras/123456789/snapshot?token=abc");
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("route=\"GET /v1/cameras/{did}/snapshot\""), std::string::npos);
  EXPECT_EQ(lines[0].find("123456789"), std::string::npos);
  EXPECT_EQ(lines[0].find("token"), std::string::npos);
}

// A flood of refused requests cannot fill the log: each request is a debug
// record, and the refusals make one info line a period with their count.
TEST(Mux, RequestsAreDebugRecordsAndRefusalsOneLineAPeriod) {
  LogCapture logs;
  base::FakeClock clock;
  int status = 401;
  RouteTable table = {{"POST", "/v1/pair/verify", [&](ResponseWriter& w, Request&) {
                         WriteJson(w, status, json::Json::object());
                       }}};
  Mux mux({.listener = "pair", .clock = &clock}, table);
  for (int i = 0; i < 5000; ++i) ServeOn(mux, "POST", "/v1/pair/verify");
  status = 200;
  ServeOn(mux, "POST", "/v1/pair/verify");
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO requests refused listener=pair route=\"POST /v1/pair/verify\" status=401"),
            std::string::npos)
      << lines[0];

  clock.Advance(std::chrono::milliseconds(log::kLimitPeriodMs));
  status = 429;
  ServeOn(mux, "POST", "/v1/pair/verify");
  lines = logs.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("status=429 repeated=4999"), std::string::npos) << lines[1];
}

TEST(Mux, CameraIdsReachTheHandlerNormalised) {
  Mux mux({.listener = "admin"}, Table());
  struct Case {
    std::string target, did, query;
  } cases[] = {
      {"/v1/cameras/mihome:1234/snapshot", "1234", ""},
      {"/v1/cameras/rtsp:cam_1/snapshot", "rtsp:cam_1", ""},
      {"/v1/cameras/bad:id:x/snapshot", "bad:id:x", ""},
      {"/v1/cameras?did=mihome:1234&limit=5", "", "did=1234&limit=5"},
      // A repeat is kept for the handler to refuse, never answered for one.
      {"/v1/cameras?did=mihome:1234&did=x&limit=5", "", "did=1234&did=x&limit=5"},
      {"/v1/cameras?did=x&did=mihome:1234", "", "did=x&did=1234"},
      {"/v1/cameras?limit=5&did=1234", "", "limit=5&did=1234"},
      {"/v1/cameras?did=mihome:bad%20id&z=1", "", "did=mihome:bad%20id&z=1"},
      {"/v1/cameras?x=1", "", "x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto s = ServeOn(mux, "GET", c.target);
    auto body = json::Parse(s.w.body());
    EXPECT_EQ(body["did"], c.did);
    EXPECT_EQ(body["query"], c.query);
  }
}

TEST(Mux, GatesRunInOrderAndMayStopTheRequest) {
  std::vector<std::string> order;
  bool let_through = true;
  MuxOptions options{
      .listener = "api",
      .viewer_check =
          [&](ResponseWriter& w, Request& r) {
            order.push_back("viewer " + r.PathValue("did"));
            if (!let_through) WriteError(w, 403, "forbidden", "only the owner's device may do this");
            return let_through;
          },
      .settings_scope =
          [&](ResponseWriter&, Request& r) {
            order.push_back("scope " + r.PathValue("did"));
            return true;
          },
  };
  RouteTable table = {{"GET", "/v1/cameras/{did}/snapshot",
                       [&](ResponseWriter& w, Request&) {
                         order.push_back("handler");
                         w.WriteHeader(204);
                       },
                       0}};
  Mux mux(options, table);
  auto s = ServeOn(mux, "GET", "/v1/cameras/mihome:42/snapshot");
  EXPECT_EQ(order, (std::vector<std::string>{"viewer mihome:42", "scope 42", "handler"}));
  EXPECT_EQ(s.w.status(), 204);

  order.clear();
  let_through = false;
  s = ServeOn(mux, "GET", "/v1/cameras/42/snapshot");
  EXPECT_EQ(order, std::vector<std::string>{"viewer 42"});
  EXPECT_EQ(s.w.status(), 403);
  EXPECT_EQ(s.w.headers().Value("Cache-Control"), "no-store");
}

}  // namespace
}  // namespace tavrel::httpserver
