#include "worker/hub/routes.h"

#include <gtest/gtest.h>

#include <set>

#include "httpserver/recorder.h"
#include "httpserver/reply.h"
#include "worker/admin/admin_routes.h"
#include "worker/hub/api_testing.h"

namespace tavrel::worker {
namespace {

std::string Key(const ApiRow& r) { return std::string(r.method) + " " + std::string(r.path); }

TEST(ApiRoutes, TwoHundredTwentyThreeRowsWithDistinctKeys) {
  auto rows = ApiRows();
  ASSERT_EQ(rows.size(), 223u);
  std::set<std::string> keys;
  for (const auto& r : rows) EXPECT_TRUE(keys.insert(Key(r)).second) << Key(r);
  // The label rows come last, in their order.
  EXPECT_EQ(Key(rows[212]), "GET /v1/events/{id}/faces");
  EXPECT_EQ(Key(rows[222]), "GET /v1/people/unknown/{cid}/faces/{fid}/thumb");
  EXPECT_EQ(Key(rows[0]), "GET /v1/status");
  // The mux refuses two rows with one key and malformed patterns.
  EXPECT_NO_THROW(httpserver::Mux({}, ApiRoutes({})));
}

TEST(ApiRoutes, BodyLimits) {
  std::map<std::string, int64_t> limits;
  for (const auto& r : ApiRows()) limits[Key(r)] = r.limit;
  EXPECT_EQ(limits["POST /v1/people/{pid}/samples"], 10'551'296);
  EXPECT_EQ(limits["POST /v1/people/{pid}/samples/check"], 10'551'296);
  EXPECT_EQ(limits["POST /v1/cameras/{did}/talk"], 262'144);
  EXPECT_EQ(limits["POST /v1/owner/devices"], 8'192);
  EXPECT_EQ(limits["PUT /v1/audio"], 4'096);
  EXPECT_EQ(limits["GET /v1/status"], 0);
  int limited = 0;
  for (const auto& [key, limit] : limits) limited += limit != 0;
  EXPECT_EQ(limited, 12);  // 2 samples, talk, devices and 8 of 4 KiB
}

TEST(ApiRoutes, RouteSets) {
  EXPECT_EQ(QuietRoutes().size(), 12u);
  EXPECT_TRUE(QuietRoutes().contains("GET /v1/status"));
  EXPECT_TRUE(QuietRoutes().contains("GET /admin/v1/cameras"));
  EXPECT_EQ(ViewerLiveRoutes().size(), 25u);
  EXPECT_TRUE(ViewerLiveRoutes().contains("GET /v1/cameras"));
  EXPECT_TRUE(ViewerLiveRoutes().contains("POST /v1/live/sessions"));
  EXPECT_FALSE(ViewerLiveRoutes().contains("GET /v1/layouts"));
  EXPECT_FALSE(ViewerLiveRoutes().contains("POST /v1/live/sessions/{id}/restart"));
  EXPECT_EQ(PtzRoutes().size(), 10u);
  EXPECT_TRUE(PtzRoutes().contains("POST /v1/cameras/{did}/ptz/presets/{pid}/goto"));
  EXPECT_EQ(TalkRoutes().size(), 4u);
  EXPECT_TRUE(TalkRoutes().contains("POST /v1/cameras/{did}/talk"));
}

struct Served {
  httpserver::ResponseRecorder w;
  httpserver::Request r;
};

void ServeOn(const httpserver::Mux& mux, Served& s, std::string method, std::string path) {
  s.r.method = std::move(method);
  s.r.target = path;
  s.r.path = std::move(path);
  mux.Prepare(s.r);
  mux.Serve(s.w, s.r);
}

TEST(ApiRoutes, RowsWithoutAHandlerAnswerUnsupported) {
  int status_calls = 0;
  RouteBindings h;
  h.Bind("GET", "/v1/status", [&](httpserver::ResponseWriter& w, httpserver::Request&) {
    ++status_calls;
    httpserver::WriteJson(w, 200, {{"ok", true}});
  });
  httpserver::MuxOptions opts;
  opts.viewer_check = [](httpserver::ResponseWriter&, httpserver::Request& r) {
    r.SetValue(Caller{Role::kOwner});
    return true;
  };
  httpserver::Mux mux(std::move(opts), ApiRoutes(h));
  Served a, b;
  ServeOn(mux, a, "GET", "/v1/status");
  EXPECT_EQ(a.w.status(), 200);
  EXPECT_EQ(status_calls, 1);
  ServeOn(mux, b, "GET", "/v1/rules");
  EXPECT_EQ(b.w.status(), 501);
  EXPECT_NE(b.w.body().find("\"unsupported\""), std::string::npos);
}

TEST(ApiRoutes, NoHandlerRunsWithoutARole) {
  int calls = 0;
  RouteBindings h;
  h.Bind("GET", "/v1/status", [&](httpserver::ResponseWriter&, httpserver::Request&) { ++calls; });
  // A mux whose gate lets the request through without naming a role.
  httpserver::Mux mux({}, ApiRoutes(h));
  Served s;
  ServeOn(mux, s, "GET", "/v1/status");
  EXPECT_EQ(s.w.status(), 403);
  EXPECT_EQ(calls, 0);
}

TEST(ApiRoutes, AStrayOrDoubleBindingFailsTheTable) {
  const auto nothing = [](httpserver::ResponseWriter&, httpserver::Request&) {};
  struct Case {
    std::vector<std::pair<std::string, std::string>> binds;
    std::string fault;  // empty: the table builds
  } cases[] = {
      {{{"GET", "/v1/status"}}, ""},
      {{{"GET", "/v1/status"}, {"GET", "/v1/status"}}, "bound twice: GET /v1/status"},
      {{{"GET", "/v1/no-such"}}, "no such row: GET /v1/no-such"},
      {{{"POST", "/v1/status"}}, "no such row: POST /v1/status"},
  };
  for (const auto& c : cases) {
    RouteBindings b;
    for (const auto& [method, path] : c.binds) b.Bind(method, path, nothing);
    if (c.fault.empty()) {
      EXPECT_NO_THROW(ApiRoutes(b));
      continue;
    }
    try {
      ApiRoutes(b);
      ADD_FAILURE() << "no fault for " << c.fault;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.fault), std::string::npos) << e.what();
    }
  }
  // The complete check also names a built row left unbound and an unbuilt
  // row that was bound (the first row still unbuilt, while one is left).
  RouteBindings partial;
  const auto rows = ApiRows();
  const auto unbuilt = std::find_if(rows.begin(), rows.end(), [](const ApiRow& row) { return !row.built; });
  if (unbuilt != rows.end()) partial.Bind(unbuilt->method, unbuilt->path, nothing);
  const auto faults = BindingFaults(partial, true);
  if (unbuilt != rows.end()) {
    const std::string fault = "bound but marked unbuilt: " + RouteKey(unbuilt->method, unbuilt->path);
    EXPECT_NE(std::find(faults.begin(), faults.end(), fault), faults.end()) << fault;
  }
  EXPECT_NE(std::find(faults.begin(), faults.end(), "not bound: GET /v1/status"), faults.end());
}

TEST(AdminRoutes, AStrayOrDoubleAdminBindingFailsTheTable) {
  const auto nothing = [](httpserver::ResponseWriter&, httpserver::Request&) {};
  RouteBindings twice, api_key, fine;
  twice.Bind("GET", "/admin/v1/journal", nothing);
  twice.Bind("GET", "/admin/v1/journal", nothing);
  // An admin row that reuses the API's handler takes no admin-only one.
  api_key.Bind("GET", "/admin/v1/status", nothing);
  fine.Bind("GET", "/admin/v1/journal", nothing);
  EXPECT_THROW(AdminRoutes({}, twice), Error);
  EXPECT_THROW(AdminRoutes({}, api_key), Error);
  EXPECT_NO_THROW(AdminRoutes({}, fine));
}

// Every row of both tables is bound exactly once by the hub's features,
// or marked unbuilt and left to answer 501.
class RouteTableTest : public CameraApiTest {};

TEST_F(RouteTableTest, EveryRowIsBoundOnceOrExplicitlyUnbuilt) {
  const RouteBindings api = worker_->ApiBindings();
  const auto faults = BindingFaults(api, true);
  EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
  int built = 0;
  for (const auto& row : ApiRows()) built += row.built;
  EXPECT_EQ(static_cast<int>(api.Counts().size()), built);

  const RouteBindings admin = worker_->AdminBindings();
  for (const auto& row : AdminRows()) {
    const std::string key = RouteKey(row.method, row.path);
    if (!row.api.empty()) {
      EXPECT_NE(api.Find(row.api), nullptr) << key << " reuses the unbound " << row.api;
      EXPECT_EQ(admin.Find(key), nullptr) << key << " has two handlers";
    } else {
      EXPECT_EQ(admin.Find(key) != nullptr, row.built) << key;
    }
  }
  EXPECT_NO_THROW(AdminRoutes(api, admin));
}

// The label rows close the table, each bound once by its feature: the
// table refuses a second binding of a key, so no later row or merge can
// take an earlier one's place. Rows whose feature is not built yet stay
// unbound and answer 501.
TEST_F(RouteTableTest, TheElevenLabelRowsCloseTheTableBoundOnce) {
  const std::string want[] = {
      "GET /v1/events/{id}/faces",
      "GET /v1/events/{id}/faces/{fid}/thumb",
      "POST /v1/events/{id}/feedback",
      "GET /v1/events/{id}/people",
      "GET /v1/events/{id}/people/{tid}/body",
      "POST /v1/events/{id}/people/tags",
      "GET /v1/events/{id}/people/frames",
      "GET /v1/events/{id}/people/frames/{fid}/thumb",
      "POST /v1/events/tags",
      "GET /v1/people/unknown/{cid}/faces",
      "GET /v1/people/unknown/{cid}/faces/{fid}/thumb",
  };
  const auto rows = ApiRows();
  ASSERT_GE(rows.size(), std::size(want));
  const size_t first = rows.size() - std::size(want);
  std::map<std::string, int> counts;
  for (const auto& [key, n] : worker_->ApiBindings().Counts()) counts[key] = n;
  for (size_t i = 0; i < std::size(want); ++i) {
    const ApiRow& row = rows[first + i];
    EXPECT_EQ(Key(row), want[i]) << "row " << first + i;
    EXPECT_EQ(row.limit, 0) << want[i];
    EXPECT_TRUE(row.built) << want[i];
    EXPECT_EQ(counts[want[i]], 1) << want[i];
  }
  // Each key stands once in the whole table, so nothing is merged over.
  std::map<std::string, int> keys;
  for (const auto& r : rows) ++keys[Key(r)];
  for (const auto& w : want) EXPECT_EQ(keys[w], 1) << w;
}

}  // namespace
}  // namespace tavrel::worker
