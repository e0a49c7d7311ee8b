// The incidents API on its own service: every refused query and note, the
// passes of the listing (pages that fill exactly, rows that do not decode
// or that a shared viewer may not see), reading and acknowledging through
// the watcher, and the CSV export with its row cap.
#include "worker/zones/incident_routes.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "httpserver/reply.h"
#include "store/db.h"
#include "worker/hub/service_testing.h"
#include "worker/zones/incident_csv.h"
#include "worker/zones/incident_query.h"
#include "worker/zones/zone_watcher.h"

namespace tavrel::worker {
namespace {

// 2026-03-10T10:00:00.123Z.
constexpr int64_t kT = 1'773'136'800'123;
constexpr char kZone[] = "rzn_00000000000000a1";

std::string IncId(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "inc_%016x", n);
  return buf;
}

std::string Url64(std::string_view text) {
  return base::Base64UrlEncode({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

class IncidentRoutesTest : public ServiceKit {
 protected:
  void SetUp() override {
    clock_.Set(kT);
    for (const char* did : {"c1", "c2"}) PutMiCamera(did, "10.0.0.2", true);
    watcher_ = std::make_unique<ZoneWatcher>(ZoneWatcherOptions{.store = &Store(), .clock = &clock_});
    // Loaded before anything is stored: the first load ends what it finds open.
    watcher_->Load();
    Build(base::Zone());
  }

  void Build(const base::Zone& zone, int64_t batch = 1'000) {
    routes_ = std::make_unique<IncidentRoutes>(IncidentRoutesOptions{
        .store = &Store(),
        .clock = &clock_,
        .zone = zone,
        .watcher = watcher_.get(),
        .load_zone = [](httpserver::ResponseWriter& w, const httpserver::Request& r) -> std::optional<std::string> {
          if (r.PathValue("rzid") == kZone) return std::string(kZone);
          httpserver::WriteError(w, 404, "not_found", "no such zone");
          return std::nullopt;
        },
        .export_batch = batch});
    RouteBindings b;
    routes_->BindRoutes(b);
    mux_ = GatedMux(b);
  }

  // A shared viewer of the cameras (sorted) whose grant has the words.
  void AsViewer(std::vector<std::string> cameras, std::vector<std::string> perms) {
    role_ = Role::kViewer;
    viewer_account_ = "acc_viewer";
    viewer_cameras_ = std::move(cameras);
    viewer_perms_ = std::move(perms);
  }

  static zones::Incident Make(int n, int64_t start_ms, const std::string& did = "c1", const std::string& zone = kZone) {
    zones::Incident inc;
    inc.id = IncId(n);
    inc.zone_id = zone;
    inc.zone = "Shed";
    inc.kind = std::string(zones::kIntrusion);
    inc.state = std::string(zones::kAlerting);
    inc.start_ms = start_ms;
    inc.people = 1;
    inc.cameras = {did};
    inc.tracks = {{.row_id = "evt_00000000000000" + std::to_string(10 + n % 90),
                   .event_id = "evt_0000000000000001",
                   .did = did,
                   .person_id = "per_0000000000000001",
                   .entered_ms = start_ms,
                   .last_in_ms = start_ms + 1000}};
    inc.alerts = {{.at_ms = start_ms, .accounts = {"acc_a"}, .results = {{.kind = "notify", .ok = true}}}};
    return inc;
  }
  zones::Incident Put(int n, int64_t start_ms, const std::string& did = "c1", const std::string& zone = kZone) {
    zones::Incident inc = Make(n, start_ms, did, zone);
    store::PutIncident(Store(), zones::IncidentRow(inc));
    return inc;
  }
  // A row whose record does not decode ("people" of the wrong type).
  void PutBroken(int n, int64_t start_ms) {
    store::PutIncident(Store(), {.id = IncId(n),
                                 .zone_id = kZone,
                                 .kind = "intrusion",
                                 .state = "alerting",
                                 .start_ms = start_ms,
                                 .data = R"({"id":")" + IncId(n) + R"(","people":"many","cameras":["c1"]})"});
  }

  // The ids of a page, and its next cursor ("" for null).
  std::pair<std::vector<std::string>, std::string> Page(const std::string& target) {
    auto r = Call("GET", target);
    EXPECT_EQ(r.status, 200) << target << ": " << r.text;
    std::vector<std::string> ids;
    for (const auto& item : r.body["items"]) ids.push_back(item["id"]);
    return {ids, r.body["next"].is_string() ? r.body["next"].get<std::string>() : ""};
  }

  std::unique_ptr<ZoneWatcher> watcher_;
  std::unique_ptr<IncidentRoutes> routes_;
};

TEST_F(IncidentRoutesTest, RefusesEveryBadQueryAndNoteWithItsMessage) {
  const std::string unknown = "unknown or repeated query parameter";
  const std::string range = "from_ms and to_ms are milliseconds, from_ms not after to_ms";
  const std::string cursor = "cursor is not valid";
  const std::string limit = "limit must be 1 to 200";
  const std::string note = "note must be at most 500 characters";
  const std::string zone_path = std::string("/v1/restricted-zones/") + kZone + "/incidents";
  const std::string ack = "/v1/incidents/" + IncId(999) + "/ack";
  const std::string good_id = IncId(1);
  struct Case {
    std::string method, target, body, message;
  } cases[] = {
      {"GET", "/v1/incidents?colour=red", "", unknown},
      {"GET", "/v1/incidents?kind=intrusion&kind=intrusion", "", unknown},
      {"GET", "/v1/incidents?li%zzmit=5", "", unknown},
      {"GET", zone_path + "?zone_id=" + kZone, "", unknown},
      {"GET", "/v1/incidents/export.csv?limit=5", "", unknown},
      {"GET", "/v1/incidents/export.csv?cursor=x", "", unknown},
      {"GET", "/v1/incidents?from_ms=6&to_ms=5", "", range},
      {"GET", "/v1/incidents?from_ms=-1", "", range},
      {"GET", "/v1/incidents?to_ms=1125899906842625", "", range},  // 2^50 + 1
      {"GET", "/v1/incidents?from_ms=+5", "", range},
      {"GET", "/v1/incidents?from_ms=%205", "", range},
      {"GET", "/v1/incidents?to_ms=5.0", "", range},
      {"GET", "/v1/incidents/export.csv?to_ms=1e3", "", "from_ms and to_ms are milliseconds"},
      {"GET", "/v1/incidents/export.csv?from_ms=5&to_ms=5", "", "from_ms must be before to_ms, at most 366 days apart"},
      {"GET", "/v1/incidents/export.csv?from_ms=0&to_ms=31622400001", "",
       "from_ms must be before to_ms, at most 366 days apart"},
      {"GET", "/v1/incidents?zone_id=rzn_00000000000000A1", "", "zone_id is malformed"},
      {"GET", "/v1/incidents/export.csv?zone_id=zone", "", "zone_id is malformed"},
      {"GET", "/v1/incidents?kind=lock", "", "kind is intrusion or unwatched"},
      {"GET", "/v1/incidents?state=alerting,", "", "state is alerting, acknowledged or ended"},
      {"GET", "/v1/incidents?state=open", "", "state is alerting, acknowledged or ended"},
      {"GET", "/v1/incidents?limit=0", "", limit},
      {"GET", "/v1/incidents?limit=201", "", limit},
      {"GET", "/v1/incidents?limit=1e2", "", limit},
      {"GET", "/v1/incidents?limit=%2B5", "", limit},
      {"GET", "/v1/incidents?limit=-5", "", limit},
      {"GET", "/v1/incidents?cursor=%21%21%21", "", cursor},                                             // not base64
      {"GET", "/v1/incidents?cursor=" + Url64(R"({"s":1,"i":")" + good_id + "\"}") + "==", "", cursor},  // padded
      {"GET", "/v1/incidents?cursor=" + Url64("not json"), "", cursor},
      {"GET", "/v1/incidents?cursor=" + Url64(R"({"s":1,"i":")" + good_id + R"(","x":1})"), "", cursor},
      {"GET", "/v1/incidents?cursor=" + Url64(R"({"s":1,"i":"evt_0000000000000001"})"), "", cursor},
      {"GET", "/v1/incidents?cursor=" + Url64(R"({"s":-1,"i":")" + good_id + "\"}"), "", cursor},
      {"GET", "/v1/incidents?cursor=" + Url64(R"({"s":"1","i":")" + good_id + "\"}"), "", cursor},
      {"GET", "/v1/incidents?cursor=" + Url64(R"({"s":1.5,"i":")" + good_id + "\"}"), "", cursor},
      {"GET", "/v1/incidents?cursor=" + Url64(R"({"i":")" + good_id + "\"}"), "", cursor},
      {"GET", "/v1/incidents?cursor=" + Url64(R"([1,")" + good_id + "\"]"), "", cursor},
      // Checked before the look-up: the incident does not exist.
      {"POST", ack, R"({"note":")" + std::string(501, 'a') + "\"}", note},
      {"POST", ack, R"({"note":")" + std::string(167, 'a') + std::string(167, 'b') + std::string(167, 'c') + "\"}",
       note},
      {"POST", ack, R"({"note":"a\u0000b"})", note},
      {"POST", ack, R"({"note":"a","colour":1})", "unknown field or wrong type in the request"},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 422) << c.target << " " << c.body.substr(0, 40) << ": " << r.text;
    EXPECT_EQ(r.body["error"]["code"], "invalid_request") << c.target;
    EXPECT_EQ(r.body["error"]["message"], c.message) << c.target << " " << c.body.substr(0, 40);
  }
  // 500 characters of several bytes each pass; the note rule on its own
  // also refuses text that is not UTF-8 (the JSON reader never hands it
  // any, answering 400 first).
  EXPECT_TRUE(AckNoteAllowed(std::string(250, 'a') + [] {
    std::string s;
    for (int i = 0; i < 250; ++i) s += "\xE2\x82\xAC";  // €
    return s;
  }()));
  EXPECT_FALSE(AckNoteAllowed("\xC3"));
  EXPECT_FALSE(AckNoteAllowed("\xED\xA0\x80"));  // a surrogate
  EXPECT_EQ(Call("POST", ack, "{\"note\":\"\xC3\"}").status, 400);
  // The limits that pass.
  for (const char* ok : {"?limit=200", "?limit=1", "?from_ms=5&to_ms=5", "?state=alerting,acknowledged",
                         "?to_ms=1125899906842624", "?kind=&state=&limit=&cursor="}) {
    EXPECT_EQ(Call("GET", std::string("/v1/incidents") + ok).status, 200) << ok;
  }
}

TEST_F(IncidentRoutesTest, CursorsRoundTripAndOnlyTheirOwnForm) {
  const std::string c = IncidentCursor(IncId(7), 1234);
  EXPECT_EQ(c.find('='), std::string::npos);
  EXPECT_EQ(ParseIncidentCursor(c), (std::pair<int64_t, std::string>{1234, IncId(7)}));
  EXPECT_EQ(json::Parse(std::string(reinterpret_cast<const char*>(base::Base64UrlDecode(c)->data()),
                                    base::Base64UrlDecode(c)->size())),
            json::Parse(R"({"s":1234,"i":")" + IncId(7) + "\"}"));
  EXPECT_FALSE(ParseIncidentCursor(Url64(R"({"s":18446744073709551615,"i":")" + IncId(7) + "\"}")));
  EXPECT_FALSE(ParseIncidentCursor(std::string(200, 'A')));
}

TEST_F(IncidentRoutesTest, PassesFillPagesAndTellWhetherMoreFollow) {
  // Newest first: 5 (broken), 4, 3 (broken), 2, 1.
  struct Case {
    const char* what;
    std::vector<int> broken;
    int count;
    int limit;
    std::vector<std::vector<int>> pages;
  } cases[] = {
      // The page fills with the last row of the first pass (3 asked, one
      // broken); one more pass finds a decodable row, so next is given.
      {"exact fill, more behind", {3}, 4, 2, {{4, 2}, {1}}},
      // The row after a full page does not decode and is the last: the
      // page ends the listing.
      {"exact fill, only a broken row behind", {1}, 3, 2, {{3, 2}}},
      {"one page holds all", {}, 3, 50, {{3, 2, 1}}},
      {"pages of one", {2}, 3, 1, {{3}, {1}}},
      {"nothing stored", {}, 0, 5, {{}}},
  };
  for (const auto& c : cases) {
    Store().Run([](store::Db& db) { db.Run("DELETE FROM incidents"); });
    for (int n = 1; n <= c.count; ++n) {
      if (std::find(c.broken.begin(), c.broken.end(), n) != c.broken.end()) {
        PutBroken(n, 1000 * n);
      } else {
        Put(n, 1000 * n);
      }
    }
    std::string next;
    for (size_t p = 0; p < c.pages.size(); ++p) {
      std::string target = "/v1/incidents?limit=" + std::to_string(c.limit);
      if (!next.empty()) target += "&cursor=" + next;
      auto [ids, after] = Page(target);
      std::vector<std::string> want;
      for (int n : c.pages[p]) want.push_back(IncId(n));
      EXPECT_EQ(ids, want) << c.what << ", page " << p;
      EXPECT_EQ(after.empty(), p + 1 == c.pages.size()) << c.what << ", page " << p;
      next = after;
    }
  }
}

TEST_F(IncidentRoutesTest, SharedViewersSeeOnlyIncidentsOfTheirCameras) {
  // Newest first: 6 c2, 5 c1, 4 c2, 3 c2, 2 c1, 1 c2.
  for (int n = 1; n <= 6; ++n) Put(n, 1000 * n, n == 2 || n == 5 ? "c1" : "c2");
  AsViewer({"c1"}, {"alerts"});
  auto first = Page("/v1/incidents?limit=1");
  EXPECT_EQ(first.first, std::vector<std::string>{IncId(5)});
  ASSERT_FALSE(first.second.empty());
  auto second = Page("/v1/incidents?limit=1&cursor=" + first.second);
  EXPECT_EQ(second.first, std::vector<std::string>{IncId(2)});
  // The row that showed more follow (1, of c2) is not the viewer's: its
  // next page is empty.
  ASSERT_FALSE(second.second.empty());
  auto third = Page("/v1/incidents?limit=1&cursor=" + second.second);
  EXPECT_TRUE(third.first.empty());
  EXPECT_TRUE(third.second.empty());

  // Without "names" every person id is null; alerts carry no accounts.
  auto one = Call("GET", "/v1/incidents/" + IncId(5));
  ASSERT_EQ(one.status, 200) << one.text;
  EXPECT_EQ(one.body["tracks"][0]["person_id"], nullptr);
  EXPECT_FALSE(one.body["alerts"][0].contains("accounts"));
  EXPECT_EQ(one.body["alerts"][0]["recipients"], 1);
  EXPECT_EQ(Call("GET", "/v1/incidents/" + IncId(4)).status, 404);
  EXPECT_EQ(Call("POST", "/v1/incidents/" + IncId(4) + "/ack").status, 404);
  AsViewer({"c1"}, {"alerts", "names"});
  EXPECT_EQ(Call("GET", "/v1/incidents/" + IncId(5)).body["tracks"][0]["person_id"], "per_0000000000000001");
  // Without "alerts" the route table refuses; the rule on its own sees
  // nothing either.
  AsViewer({"c1", "c2"}, {"live", "names"});
  EXPECT_EQ(Call("GET", "/v1/incidents").status, 403);
  sharing::Grant g;
  g.cameras = {"c1", "c2"};
  g.perms = {"live", "names"};
  const GrantView no_alerts(ViewerContext{&Store(), {}, &clock_}, g, "local", 0);
  EXPECT_FALSE(IncidentVisible(&no_alerts, no_alerts.Cameras(), Make(5, 5000)));
  g.perms = {"alerts"};
  const GrantView alerts(ViewerContext{&Store(), {}, &clock_}, g, "local", 0);
  EXPECT_TRUE(IncidentVisible(&alerts, alerts.Cameras(), Make(5, 5000)));
  // The owner sees the accounts.
  role_ = Role::kOwner;
  EXPECT_EQ(Call("GET", "/v1/incidents/" + IncId(4)).body["alerts"][0]["accounts"], json::Parse(R"(["acc_a"])"));
}

TEST_F(IncidentRoutesTest, FiltersNarrowTheListing) {
  Put(1, 1000);
  auto ended = Put(2, 2000);
  ended.state = std::string(zones::kEnded);
  ended.end_ms = 2500;
  store::PutIncident(Store(), zones::IncidentRow(ended));
  Put(3, 3000, "c1", "rzn_00000000000000b2");
  // The kind is fixed by the first write.
  zones::Incident unwatched = Make(4, 4000);
  unwatched.kind = std::string(zones::kUnwatched);
  unwatched.did = "c1";
  unwatched.reason = "offline";
  store::PutIncident(Store(), zones::IncidentRow(unwatched));
  struct Case {
    std::string query;
    std::vector<int> ids;
  } cases[] = {
      {"", {4, 3, 2, 1}},
      {"?state=ended", {2}},
      {"?state=alerting,ended&kind=intrusion", {3, 2, 1}},
      {"?zone_id=rzn_00000000000000b2", {3}},
      {"?from_ms=2000&to_ms=3000", {3, 2}},
      {"?from_ms=2000&to_ms=2000", {2}},
      {"?kind=unwatched", {4}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> want;
    for (int n : c.ids) want.push_back(IncId(n));
    EXPECT_EQ(Page("/v1/incidents" + c.query).first, want) << c.query;
  }
  EXPECT_EQ(Page(std::string("/v1/restricted-zones/") + kZone + "/incidents?kind=intrusion").first,
            (std::vector<std::string>{IncId(2), IncId(1)}));
  EXPECT_EQ(Call("GET", "/v1/restricted-zones/rzn_00000000000000ff/incidents").status, 404);
  auto one = Call("GET", "/v1/incidents/" + IncId(4));
  EXPECT_EQ(one.body["reason"], "offline");
  EXPECT_FALSE(one.body.contains("rule_id"));
  EXPECT_EQ(Call("GET", "/v1/incidents/" + IncId(1)).body["condition"], "enter");
  EXPECT_EQ(Call("GET", "/v1/incidents/inc_zz").status, 404);
  EXPECT_EQ(Call("GET", "/v1/incidents/" + IncId(77)).body["error"]["message"], "no such incident");
}

TEST_F(IncidentRoutesTest, AcknowledgesOnceAndStoresWhoAndTheNote) {
  Put(1, kT - 60'000);
  Put(2, kT - 30'000);
  clock_.Set(kT);
  auto r = Call("POST", "/v1/incidents/" + IncId(1) + "/ack", R"({"note":"checked, all fine"})");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["state"], "acknowledged");
  EXPECT_EQ(r.body["ack"]["note"], "checked, all fine");
  EXPECT_EQ(r.body["ack"]["after_ms"], 60'000);
  EXPECT_EQ(r.body["ack"]["by"]["role"], "owner");
  auto again = Call("POST", "/v1/incidents/" + IncId(1) + "/ack", R"({"note":"again"})");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["error"]["code"], "already_acknowledged");
  EXPECT_EQ(again.body["error"]["message"], "the incident was acknowledged already");
  EXPECT_EQ(zones::DecodeIncident(store::GetIncident(Store(), IncId(1))).ack->note, "checked, all fine");

  // A shared viewer acknowledges with an empty body; the owner's reading
  // shows the account, the viewer's own reply too.
  AsViewer({"c1"}, {"alerts"});
  auto shared = Call("POST", "/v1/incidents/" + IncId(2) + "/ack");
  ASSERT_EQ(shared.status, 200) << shared.text;
  EXPECT_EQ(shared.body["ack"]["note"], nullptr);
  EXPECT_EQ(shared.body["ack"]["by"], json::Parse(R"({"role":"shared","account_id":"acc_viewer"})"));
  // An owner's acknowledgement reads as its role alone to a shared viewer.
  EXPECT_EQ(Call("GET", "/v1/incidents/" + IncId(1)).body["ack"]["by"], json::Parse(R"({"role":"owner"})"));
}

TEST_F(IncidentRoutesTest, ExportsTheRangeAsCsvWithLocalAndUtcTimes) {
  Build(base::Zone::Named("Asia/Bangkok"));
  // 2025-03-01T14:05:09Z = 21:05:09+07:00.
  const int64_t start = 1'740'837'909'000;
  clock_.Set(start + 86'400'000);
  zones::Incident open = Put(1, start);
  open.zone = "=HYPERLINK(\"x\")";
  open.rule_id = "wr_0000000000000001";
  open.alerts.push_back(
      {.at_ms = start + 5, .accounts = {"acc_b", "acc_a"}, .results = {{.kind = "notify", .ok = true}}});
  open.alerts.push_back({.at_ms = start + 9, .accounts = {"acc_c"}, .results = {{.kind = "notify", .ok = false}}});
  store::PutIncident(Store(), zones::IncidentRow(open));
  zones::Incident done = Put(2, start + 1000);
  done.state = std::string(zones::kEnded);
  done.end_ms = start + 1000 + 90'999;
  done.cameras = {"c1", "c2"};
  done.ack =
      zones::Ack{.at_ms = start + 3000, .by = {{"role", "owner"}, {"name", "Ann "}}, .note = "-ok", .after_ms = 2000};
  store::PutIncident(Store(), zones::IncidentRow(done));
  PutBroken(3, start + 2000);

  auto w = Record(*mux_, "GET", "/v1/incidents/export.csv");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(w.headers().Get("Content-Disposition"), "attachment; filename=\"incidents-2025-01-30-2025-03-02.csv\"");
  const std::string header =
      "incident_id,zone_id,zone,kind,state,start_local,start_utc,end_local,end_utc,duration_s,people,cameras,"
      "alerts_sent,notified,acknowledged_by,acknowledged_local,ack_after_s,note,reason,time_zone,rule_id,"
      "condition,object\n";
  const std::string row1 = IncId(1) + "," + kZone +
                           ",\"'=HYPERLINK(\"\"x\"\")\",intrusion,alerting,2025-03-01T21:05:09+07:00,"
                           "2025-03-01T14:05:09Z,,,,1,c1,3,owner acc_a acc_b,,,,,,Asia/Bangkok,"
                           "wr_0000000000000001,enter,person\n";
  const std::string row2 = IncId(2) + "," + kZone +
                           ",Shed,intrusion,ended,2025-03-01T21:05:10+07:00,2025-03-01T14:05:10Z,"
                           "2025-03-01T21:06:40+07:00,2025-03-01T14:06:40Z,90,1,c1 c2,1,owner acc_a,owner Ann,"
                           "2025-03-01T21:05:12+07:00,2,'-ok,,Asia/Bangkok,,enter,person\n";
  EXPECT_EQ(w.body(), header + row1 + row2);

  // Only the range asked for; an empty range still has its header.
  auto later = Record(*mux_, "GET",
                      "/v1/incidents/export.csv?from_ms=" + std::to_string(start + 1) +
                          "&to_ms=" + std::to_string(start + 5000) + "&kind=intrusion");
  EXPECT_EQ(later.body(), header + row2);
  EXPECT_EQ(Record(*mux_, "GET", "/v1/incidents/export.csv?kind=unwatched").body(), header);
}

TEST_F(IncidentRoutesTest, AnExportOfMoreThanTheCapIsRefusedNotCut) {
  Build(base::Zone(), 25'000);
  const auto fill = [this](int from, int to) {
    Store().Tx([&](store::Db& db) {
      for (int n = from; n < to; ++n) {
        const std::string id = IncId(n);
        db.Run(
            "INSERT INTO incidents (id, subject_kind, did, kind, state, opened_ms, closed_ms, data) VALUES "
            "(?1, 'zone', 'c1', 'intrusion', 'ended', ?2, ?2, json_object('id', ?1, 'zone_id', ?3, "
            "'kind', 'intrusion', 'state', 'ended', 'start_ms', ?2, 'end_ms', ?2, 'cameras', json('[\"c1\"]')))",
            id, kT - 1'000'000 + n, kZone);
      }
    });
  };
  fill(0, 100'000);
  auto whole = Record(*mux_, "GET", "/v1/incidents/export.csv");
  ASSERT_EQ(whole.status(), 200);
  EXPECT_EQ(std::count(whole.body().begin(), whole.body().end(), '\n'), 100'001);
  fill(100'000, 100'001);
  auto refused = Call("GET", "/v1/incidents/export.csv");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body["error"]["message"], "more than 100000 incidents in the range; export a shorter range");
  // A shorter range passes again.
  EXPECT_EQ(Record(*mux_, "GET", "/v1/incidents/export.csv?from_ms=" + std::to_string(kT - 1'000'000 + 1)).status(),
            200);
}

TEST_F(IncidentRoutesTest, CellsOfStoredTextNeverStartAFormula) {
  struct Case {
    std::string zone, field;
  } cases[] = {
      {"=1+1", "'=1+1"},
      {"+1", "'+1"},
      {"-1+1", "'-1+1"},
      {"@SUM(1)", "'@SUM(1)"},
      {"\t=1", "'\t=1"},
      {"\r=1", "\"'\r=1\""},
      {" =1", "\" =1\""},
      {"\xEF\xBC\x9D"
       "1",
       "\xEF\xBC\x9D"
       "1"},  // a full-width equals sign
      {"Shed, north", "\"Shed, north\""},
      {"", ""},
  };
  for (const auto& c : cases) {
    zones::Incident inc;
    inc.id = IncId(1);
    inc.zone = c.zone;
    IncidentCsv csv{base::Zone()};
    csv.Add(inc);
    std::string file;
    for (const auto& b : csv.TakeBlocks()) file += b;
    const std::string line = file.substr(file.find('\n') + 1);
    const size_t at = line.find(',', line.find(',') + 1) + 1;  // the third field
    EXPECT_EQ(line.substr(at, c.field.size() + 1), c.field + ",") << c.zone;
  }
}

}  // namespace
}  // namespace tavrel::worker
