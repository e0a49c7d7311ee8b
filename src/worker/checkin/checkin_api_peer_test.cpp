// The check-ins API on the built tavrel under `tavrel serve`, tried with
// curl as a new owner would: check-ins listed, created, edited and deleted,
// pending ones confirmed and rejected, the summary and the export, which
// python3's csv module reads and checks cell by cell; shared viewers with
// and without "names" beside it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "base/ids.h"
#include "base/json.h"
#include "checkin/labels.h"
#include "checkin/sealer.h"
#include "store/checkins.h"
#include "testkit/process.h"
#include "vision/gallery/store.h"
#include "worker/hub/curl_hub_testing.h"

namespace tavrel::worker {
namespace {

// Reads the export as a spreadsheet user's program would and checks every
// cell that can carry stored text: none may begin with a formula's first
// character, and each seeded name comes back with the apostrophe exactly
// when it needs one. With "control" it first strips the apostrophes, as an
// export written without the cell rule would look, and must then fail.
constexpr char kCheckCSV[] = R"PY(
import csv, io, json, sys
path, names, mode = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3]
raw = open(path, newline='', encoding='utf-8').read()
rows = list(csv.reader(io.StringIO(raw, newline='')))
if mode == 'control':
    rows = [rows[0]] + [[c[1:] if c.startswith("'") else c for c in r] for r in rows[1:]]
    out = io.StringIO()
    csv.writer(out, lineterminator='\n').writerows(rows)
    raw = out.getvalue()
    rows = list(csv.reader(io.StringIO(raw, newline='')))
def fail(why):
    print(why)
    sys.exit(1)
if not raw.endswith('\n') or '\r\n' in raw:
    fail('line ends are not LF')
header = ['id', 'person_id', 'person', 'external_id', 'point_id', 'point', 'kind', 'local_time', 'utc_time',
          'timezone', 'confidence', 'source', 'edited_by', 'method']
if rows[0] != header:
    fail('header %r' % rows[0])
seen = 0
for r in rows[1:]:
    if len(r) != 14:
        fail('row of %d cells' % len(r))
    for i in (0, 1, 2, 3, 4, 5, 12):
        if r[i] and r[i][0] in '=+-@\t\r':
            fail('formula cell %r' % r[i])
    if r[0] in names:
        n = names[r[0]]
        want = "'" + n if n and n[0] in '=+-@\t\r' else n
        if r[2] != want:
            fail('person %r, want %r' % (r[2], want))
        seen += 1
if seen != len(names):
    fail('%d of %d seeded rows' % (seen, len(names)))
if '" =1"' not in raw:
    fail('a name beginning with a blank is not quoted')
)PY";

class CheckinApiPeerTest : public CurlHubTest {
 protected:
  void SetUp() override {
    Serve({.ns_prefix = "ca", .cameras = {"rtsp:porch"}, .perms = {"live", "names", "people", "settings"}});
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string worker_id = ListeningWorkerIds(hub_->Log()).at(0);
    ASSERT_EQ(hub_->Signal(SIGTERM, std::chrono::seconds(15)), 0) << hub_->Log();
    auto s = store::Store::Open(DataDir());
    // A second viewer of the same camera, without "names".
    PutViewerGrant(*s, worker_id, "g2", "viewer-2", plain_viewer_, {"rtsp:porch"}, {"live", "playback"});
    auto g = gallery::Store::Open(DataDir() / "gallery", s->GalleryKey());
    family_ = g->EnsureFamily("Family").id;
    ana_ = g->CreatePerson("Ana", true).id;
    g->AddToGroup(family_, ana_);
    g->Close();
    point_ = "cpt_00000000000000c1";
    store::PutCheckinPoint(*s, point_,
                           R"({"id":")" + point_ +
                               R"(","name":"@Porch","did":"rtsp:porch","cameras":["rtsp:porch"],)"
                               R"("method":"presence","groups":["grp_family"],"created_at_ms":1})",
                           1);
    // Check-ins of the automatic writers whose names a spreadsheet would
    // read as formulas, and a pending one of each kind of review.
    const checkin::Sealer sealer(s->GalleryKey());
    const std::vector<std::string> names = {"=1+1",
                                            "+1",
                                            "-1+1",
                                            "@SUM(1)",
                                            "\t=1",
                                            "\r=1",
                                            " =1",
                                            "\xEF\xBC\x9D"
                                            "1",
                                            "Ana"};
    names_ = json::Json::object();
    const int64_t now = base::SystemClock().NowMs();
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string id = base::NewId("chk_");
      store::PutCheckin(*s, {.id = id,
                             .person_id = ana_,
                             .person_key = ana_,
                             .person_name = sealer.Seal(checkin::kLabelCheckinName, id, names[i]),
                             .point_id = point_,
                             .kind = "seen",
                             .at_ms = now - 3'600'000 + static_cast<int64_t>(i) * 1000,
                             .confidence = 0.9,
                             .masked = false,
                             .event_id = "",
                             .source = "auto",
                             .edited_by = "",
                             .method = "presence",
                             .provisional = false,
                             .did = "rtsp:porch"});
      names_[id] = names[i];
    }
    for (std::string* id : {&confirm_, &reject_}) {
      *id = base::NewId("cpn_");
      store::PutPending(*s, {.id = *id,
                             .person_id = ana_,
                             .person_key = ana_,
                             .person_name = sealer.Seal(checkin::kLabelPendingName, *id, "Ana"),
                             .point_id = point_,
                             .kind = "in",
                             .at_ms = now - 1'800'000,
                             .confidence = 0.4,
                             .masked = false,
                             .event_id = "",
                             .method = "",
                             .did = "rtsp:porch"});
    }
    s.reset();
    Start();
  }

  // The export's headers and body as curl saves them.
  std::pair<std::string, std::string> Export(const std::string& query) {
    const std::string head = (dir_.path() / "head.txt").string(), body = (dir_.path() / "export.csv").string();
    const auto r = testkit::Run({"ip", "netns", "exec", ns_->name(), "curl", "-sk", "--http1.1", "--max-time", "20", "-D", head,
                                 "-o", body, "--cert", account_.cert_path, "--key", account_.key_path,
                                 "https://127.0.0.1:8444/v1/checkins/export.csv" + query});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const auto read = [](const std::string& path) {
      std::ifstream in(path, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    };
    return {read(head), read(body)};
  }

  // The checker's exit code and what it printed.
  std::pair<int, std::string> CheckCSV(const std::string& mode) {
    const auto r = testkit::Run(
        {"/usr/bin/python3", "-c", kCheckCSV, (dir_.path() / "export.csv").string(), json::Dump(names_), mode});
    return {r.exit_code, r.out + r.err};
  }

  testkit::Cert plain_viewer_ = testkit::MakeCert(dir_.path(), "viewer2", "ec");
  std::string family_, ana_, point_, confirm_, reject_;
  json::Json names_;
};

TEST_F(CheckinApiPeerTest, ANewOwnerReviewsCorrectsAndExportsCheckins) {
  auto list = Curl(account_, "GET", "/v1/checkins?limit=5");
  ASSERT_EQ(list.status, 200) << hub_->Log();
  ASSERT_EQ(list.body["items"].size(), 5u);
  ASSERT_TRUE(list.body["next"].is_string());
  auto rest = Curl(account_, "GET", "/v1/checkins?limit=5&cursor=" + list.body["next"].get<std::string>());
  ASSERT_EQ(rest.status, 200);
  EXPECT_EQ(rest.body["items"].size(), 4u);
  EXPECT_EQ(rest.body["next"], nullptr);
  EXPECT_EQ(Curl(account_, "GET", "/v1/checkins?limit=201").body["error"]["message"], "limit must be 1 to 200");

  // Created, read, edited and deleted.
  auto made = Curl(account_, "POST", "/v1/checkins",
                   R"({"person_id":")" + ana_ + R"(","point_id":")" + point_ + R"(","kind":"in"})");
  ASSERT_EQ(made.status, 201) << hub_->Log();
  const std::string id = made.body["id"];
  EXPECT_EQ(made.body["person"], "Ana");
  auto one = Curl(account_, "GET", "/v1/checkins/" + id);
  EXPECT_EQ(one.status, 200);
  EXPECT_TRUE(one.body["actions"].is_array());
  auto edited = Curl(account_, "PUT", "/v1/checkins/" + id, R"({"kind":"seen"})");
  EXPECT_EQ(edited.status, 200);
  EXPECT_EQ(edited.body["kind"], "seen");
  EXPECT_EQ(Curl(account_, "DELETE", "/v1/checkins/" + id).status, 204);
  EXPECT_EQ(Curl(account_, "GET", "/v1/checkins/" + id).status, 404);

  // The review queue.
  EXPECT_EQ(Curl(account_, "GET", "/v1/checkins/pending").body["items"].size(), 2u);
  auto confirmed = Curl(account_, "POST", "/v1/checkins/pending/" + confirm_ + "/confirm");
  ASSERT_EQ(confirmed.status, 201) << hub_->Log();
  EXPECT_EQ(confirmed.body["method"], "zone");
  EXPECT_EQ(Curl(account_, "POST", "/v1/checkins/pending/" + reject_ + "/reject").status, 204);
  EXPECT_EQ(Curl(account_, "GET", "/v1/checkins/pending").body["items"].size(), 0u);

  auto summary = Curl(account_, "GET", "/v1/checkins/summary?expected=00:00");
  ASSERT_EQ(summary.status, 200);
  EXPECT_EQ(summary.body["timezone"], "Local");
  ASSERT_EQ(summary.body["people"].size(), 1u);
  EXPECT_EQ(summary.body["people"][0]["person"], "Ana");
  EXPECT_TRUE(summary.body["people"][0]["days"].back()["late_ms"].is_number());

  // Shared viewers, with or without "names", read none of it.
  for (const testkit::Cert* viewer : {&viewer_, &plain_viewer_}) {
    for (const std::string& path :
         std::vector<std::string>{"/v1/checkins", "/v1/checkins/summary", "/v1/checkins/export.csv",
                                  "/v1/checkins/pending", "/v1/checkins/" + confirmed.body["id"].get<std::string>()}) {
      auto r = Curl(*viewer, "GET", path);
      EXPECT_EQ(r.status, 403) << path;
      EXPECT_EQ(r.body.dump().find(ana_), std::string::npos) << path;
    }
  }

  const auto [head, body] = Export("");
  EXPECT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Type: text/csv; charset=utf-8"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("Content-Disposition: attachment; filename=\"checkins-"), std::string::npos) << head;
  EXPECT_NE(body.find(",'@Porch,"), std::string::npos) << body;
  const auto [code, why] = CheckCSV("hub");
  EXPECT_EQ(code, 0) << why << body;
  // The same check over the export written without the cell rule fails,
  // so the check can fail.
  EXPECT_EQ(CheckCSV("control").first, 1);
}

}  // namespace
}  // namespace tavrel::worker
