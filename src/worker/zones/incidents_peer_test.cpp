// The incident routes of the built tavrel under `tavrel serve`, called by
// curl as the owner and as shared viewers with and without "alerts" and
// "names", over incidents stored before it started; python3's csv module
// reads the export as a spreadsheet importer would and checks every cell,
// and sqlite3 says what the hub stored.
#include <chrono>
#include <fstream>
#include <sstream>

#include "base/zone.h"
#include "checkin/days.h"
#include "store/zones.h"
#include "testkit/process.h"
#include "worker/hub/curl_hub_testing.h"
#include "worker/zones/incident_csv.h"
#include "zones/incident.h"

namespace tavrel::worker {
namespace {

constexpr char kZone[] = "rzn_00000000000000a1";

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string IncId(int n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "inc_%016x", n);
  return buf;
}

// Names a spreadsheet would run as formulas, and their neighbours that it
// would not, with the zone cell each must come back as.
const std::vector<std::pair<std::string, std::string>> kNames = {
    {"=1+1", "'=1+1"},
    {"+1", "'+1"},
    {"-1+1", "'-1+1"},
    {"@SUM(1)", "'@SUM(1)"},
    {"\t=1", "'\t=1"},
    {"\r=1", "'\r=1"},
    {" =1", " =1"},
    {"\xEF\xBC\x9D"
     "1",
     "\xEF\xBC\x9D"
     "1"},
};

class IncidentsPeerTest : public CurlHubTest {
 protected:
  void SetUp() override {
    // viewer_: "alerts" on the shed camera, without "names".
    Serve({.ns_prefix = "inc", .cameras = {"rtsp:shed", "rtsp:yard"}, .perms = {"alerts", "live"}});
    if (IsSkipped()) return;
    ASSERT_EQ(hub_->Signal(SIGTERM, std::chrono::seconds(15)), 0) << hub_->Log();
    auto s = store::Store::Open(DataDir());
    const std::string worker_id = ListeningWorkerIds(hub_->Log()).at(0);
    PutViewerGrant(*s, worker_id, "g2", "viewer-2", names_viewer_, {"rtsp:shed"}, {"alerts", "live", "names"});
    PutViewerGrant(*s, worker_id, "g3", "viewer-3", blind_viewer_, {"rtsp:shed"}, {"live", "names", "playback"});
    now_ = NowMs();
    // Ended incidents, one a minute: each name on the shed camera, then
    // one on the yard camera only.
    for (size_t i = 0; i < kNames.size(); ++i) Put(*s, static_cast<int>(i + 1), kNames[i].first, "rtsp:shed");
    Put(*s, 20, "Yard", "rtsp:yard");
    s.reset();
    Start();
  }

  void Put(store::Store& s, int n, const std::string& name, const std::string& did) {
    zones::Incident inc;
    inc.id = IncId(n);
    inc.zone_id = kZone;
    inc.zone = name;
    inc.kind = std::string(zones::kIntrusion);
    inc.state = std::string(zones::kEnded);
    inc.start_ms = now_ - (30 - n) * 60'000;
    inc.end_ms = inc.start_ms + 12'345;
    inc.people = 1;
    inc.cameras = {did};
    inc.tracks = {{.row_id = "evt_0000000000000011",
                   .event_id = "evt_0000000000000011",
                   .did = did,
                   .person_id = "per_00000000000000aa",
                   .entered_ms = inc.start_ms,
                   .last_in_ms = inc.end_ms}};
    inc.alerts = {{.at_ms = inc.start_ms, .accounts = {"acct-2"}, .results = {{.kind = "notify", .ok = true}}}};
    store::PutIncident(s, zones::IncidentRow(inc));
  }

  // The export into files under the test's directory: its status.
  int Export(const testkit::Cert& cert, const std::string& query, const std::string& name) {
    body_ = (dir_.path() / (name + ".csv")).string();
    head_ = (dir_.path() / (name + ".head")).string();
    auto r = RunCurl({"ip", "netns", "exec", ns_->name(), "curl", "-sk", "--http1.1", "--max-time", "20", "-o", body_, "-D", head_,
                      "-w", "\n%{http_code}", "--cert", cert.cert_path, "--key", cert.key_path,
                      "https://127.0.0.1:8444/v1/incidents/export.csv" + query});
    return r.status;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The python check over a file: its exit status and what it printed.
  testkit::Result Check(const std::string& path) {
    json::Json expected = json::Json::object();
    for (const auto& [name, cell] : kNames) expected[name] = cell;
    return testkit::Run({"/usr/bin/python3", TAVREL_TESTDATA "/incident_csv_check.py", path, json::Dump(expected)});
  }

  std::vector<std::string> Ids(const json::Json& page) {
    std::vector<std::string> ids;
    for (const auto& item : page["items"]) ids.push_back(item["id"]);
    return ids;
  }

  int64_t now_ = 0;
  std::string body_, head_;
  testkit::Cert names_viewer_ = testkit::MakeCert(dir_.path(), "names-viewer", "ec");
  testkit::Cert blind_viewer_ = testkit::MakeCert(dir_.path(), "blind-viewer", "ec");
};

TEST_F(IncidentsPeerTest, ANewUserListsReadsAcknowledgesAndExports) {
  // All of them, newest first, in one page and in pages of three.
  auto all = Curl(account_, "GET", "/v1/incidents");
  ASSERT_EQ(all.status, 200) << all.body;
  std::vector<std::string> want = {IncId(20)};
  for (int n = static_cast<int>(kNames.size()); n >= 1; --n) want.push_back(IncId(n));
  EXPECT_EQ(Ids(all.body), want);
  EXPECT_EQ(all.body["next"], nullptr);
  std::vector<std::string> paged;
  std::string cursor;
  for (int pages = 0; pages < 10; ++pages) {
    auto page = Curl(account_, "GET", "/v1/incidents?limit=3" + (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_EQ(page.status, 200) << page.body;
    for (const auto& id : Ids(page.body)) paged.push_back(id);
    if (page.body["next"].is_null()) break;
    cursor = page.body["next"];
  }
  EXPECT_EQ(paged, want);
  EXPECT_EQ(Curl(account_, "GET", "/v1/incidents?limit=3&limit=4").body["error"]["message"],
            "unknown or repeated query parameter");
  EXPECT_EQ(Curl(account_, "GET", std::string("/v1/incidents?zone_id=") + kZone + "&kind=unwatched").body["items"],
            json::Json::array());

  // The shared viewer of the shed sees its incidents, without person ids
  // or accounts; with "names" the person ids; without "alerts" nothing.
  auto shared = Curl(viewer_, "GET", "/v1/incidents");
  ASSERT_EQ(shared.status, 200) << shared.body;
  EXPECT_EQ(shared.body["items"].size(), kNames.size());
  EXPECT_EQ(shared.body["items"][0]["tracks"][0]["person_id"], nullptr);
  EXPECT_FALSE(shared.body["items"][0]["alerts"][0].contains("accounts"));
  EXPECT_EQ(Curl(names_viewer_, "GET", "/v1/incidents/" + IncId(1)).body["tracks"][0]["person_id"],
            "per_00000000000000aa");
  EXPECT_EQ(Curl(viewer_, "GET", "/v1/incidents/" + IncId(20)).status, 404);
  EXPECT_EQ(Curl(blind_viewer_, "GET", "/v1/incidents").status, 403);
  EXPECT_EQ(Export(viewer_, "", "shared"), 403);

  // One alerting now: acknowledged once by the shared viewer, then refused.
  Sql("INSERT INTO incidents (id, subject_kind, did, kind, state, opened_ms, closed_ms, data) VALUES ('" + IncId(30) +
      "', 'zone', 'rtsp:shed', 'intrusion', 'alerting', " + std::to_string(now_) + ", 0, '{\"id\":\"" + IncId(30) +
      "\",\"zone_id\":\"" + kZone + "\",\"zone\":\"Shed\",\"kind\":\"intrusion\",\"state\":\"alerting\",\"start_ms\":" +
      std::to_string(now_) + ",\"cameras\":[\"rtsp:shed\"]}')");
  auto acked = Curl(viewer_, "POST", "/v1/incidents/" + IncId(30) + "/ack", R"({"note":"seen it"})");
  ASSERT_EQ(acked.status, 200) << acked.body;
  EXPECT_EQ(acked.body["state"], "acknowledged");
  EXPECT_EQ(acked.body["ack"]["by"], json::Parse(R"({"role":"shared","account_id":"viewer-1"})"));
  auto again = Curl(account_, "POST", "/v1/incidents/" + IncId(30) + "/ack");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["error"]["code"], "already_acknowledged");
  EXPECT_EQ(
      Sql("SELECT state || ' ' || json_extract(data, '$.ack.note') FROM incidents WHERE id = '" + IncId(30) + "'"),
      "acknowledged seen it");
  EXPECT_EQ(Curl(account_, "POST", "/v1/incidents/" + IncId(31) + "/ack",
                 std::string(R"({"note":")") + std::string(501, 'x') + "\"}")
                .status,
            422);

  // The export of the last 31 days: its name, its length, and every cell
  // read back by python's csv module.
  ASSERT_EQ(Export(account_, "", "owner"), 200);
  const std::string head = Read(head_), file = Read(body_);
  const base::Zone local = base::Zone::Local();
  const std::string name =
      "incidents-" + checkin::Day(now_ - 31 * 86'400'000LL, local) + "-" + checkin::Day(now_ - 1, local) + ".csv";
  EXPECT_NE(head.find("Content-Disposition: attachment; filename=\"" + name + "\""), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/csv; charset=utf-8"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(file.size())), std::string::npos) << head;
  EXPECT_EQ(std::count(file.begin(), file.end(), '\n'),
            std::stoi(Sql("SELECT count(*) FROM incidents")) + 1);  // and the header
  auto checked = Check(body_);
  EXPECT_EQ(checked.exit_code, 0) << checked.out << checked.err;

  // The same check over a file written without the spreadsheet guard fails.
  std::string control;
  const auto line = [&control](const std::vector<std::string>& fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) control += ',';
      checkin::CsvField(control, fields[i]);
    }
    control += '\n';
  };
  line(std::vector<std::string>(std::begin(kIncidentColumns), std::end(kIncidentColumns)));
  for (size_t i = 0; i < kNames.size(); ++i) {
    std::vector<std::string> f(std::size(kIncidentColumns));
    f[0] = IncId(static_cast<int>(i + 1));
    f[2] = kNames[i].first;
    f[5] = IncidentStamp(now_, local, false);
    f[6] = IncidentStamp(now_, base::Zone(), true);
    f[19] = local.Name();
    line(f);
  }
  const std::string control_path = (dir_.path() / "control.csv").string();
  std::ofstream(control_path, std::ios::binary) << control;
  auto refused = Check(control_path);
  EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
  EXPECT_NE(refused.out.find("formula cell '=1+1'"), std::string::npos) << refused.out;
}

}  // namespace
}  // namespace tavrel::worker
