// The people and groups routes of the built tavrel under `tavrel serve`, as
// a new user meets them: curl with the owner's account certificate and with
// shared viewers' certificates, zipinfo, unzip and jq on the export, sqlite3
// on what the hub stored.
#include <filesystem>
#include <fstream>

#include "base/ids.h"
#include "vision/gallery/store.h"
#include "worker/hub/curl_hub_testing.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

class PeoplePeerTest : public CurlHubTest {
 protected:
  void SetUp() override {
    Serve({.ns_prefix = "pp", .cameras = {"rtsp:porch"}, .perms = {"live", "names", "people"}});
    if (IsSkipped() || HasFatalFailure()) return;
    // A person with three pictures of 1 MiB, and two more viewers: one whose
    // grant lacks "people", one whose grant was revoked.
    const std::string worker_id = ListeningWorkerIds(hub_->Log()).at(0);
    ASSERT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
    auto s = store::Store::Open(DataDir());
    {
      auto g = gallery::Store::Open(DataDir() / "gallery", s->GalleryKey());
      person_ = g->CreatePerson("Ana Pictured", true).id;
      g->AddToGroup(g->EnsureFamily("Family").id, person_);
      for (int i = 0; i < 3; ++i) g->AddSample(person_, "face", base::RandomBytes(1 << 20), "phone", "user");
      g->Close();
    }
    const auto grant = [&](const std::string& id, const testkit::Cert& cert, std::vector<std::string> perms,
                           bool revoked) {
      sharing::Grant g;
      g.id = id;
      g.version = 1;
      g.worker_id = worker_id;
      g.account_id = "viewer-" + id;
      g.account_key = CertPoint(cert);
      g.cameras = {"rtsp:porch"};
      g.perms = std::move(perms);
      g.issued_at = 1'700'000'000;
      store::StoredGrant row = testing::SignedRow(g, owner_, 1'700'000'000'000);
      if (revoked) row.state = "revoked";
      store::PutGrant(*s, row);
    };
    grant("g2", plain_, {"live"}, false);
    grant("g3", revoked_, {"live", "names", "people"}, true);
    s.reset();
    Start();
  }
  // curl writing the body to a file; the status, or 0 when curl gave up.
  int Download(const std::string& path, const std::filesystem::path& to, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"ip",    "netns",          "exec", ns_->name(),    "curl",   "-sk",
                                     "-o",    to.string(),      "-w",   "%{http_code}", "--cert", account_.cert_path,
                                     "--key", account_.key_path};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://127.0.0.1:8444" + path);
    auto r = testkit::Run(argv);
    return r.exit_code == 0 ? std::atoi(r.out.c_str()) : 0;
  }
  bool ExportLeftovers() {
    for (const auto& e : std::filesystem::recursive_directory_iterator(DataDir())) {
      if (e.path().filename().string().starts_with("tavrel-export-")) return true;
    }
    return false;
  }

  std::string person_;
  testkit::Cert plain_ = testkit::MakeCert(dir_.path(), "plain", "ec");
  testkit::Cert revoked_ = testkit::MakeCert(dir_.path(), "revoked", "ec");
  testkit::Cert stranger_ = testkit::MakeCert(dir_.path(), "stranger", "ec");
};

TEST_F(PeoplePeerTest, ANewUsersPeopleAndGroupsThroughCurl) {
  auto made = Curl(account_, "POST", "/v1/people", R"({"name":"Bea New","consent":true})");
  ASSERT_EQ(made.status, 201) << made.body << hub_->Log();
  const std::string bea = made.body["id"];
  EXPECT_EQ(Sql("SELECT group_id || ' ' || (joined_ms > 0) FROM group_member_info WHERE person_id = '" + bea + "'"),
            "grp_family 1");
  auto list = Curl(account_, "GET", "/v1/people");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["items"].size(), 2u);
  EXPECT_EQ(list.body["items"][0]["counts"]["pending"], 3);

  auto staff = Curl(account_, "POST", "/v1/groups",
                    R"({"name":"Cleaners","kind":"staff","expected_start":"07:30","color":"#A0b1C2","icon":"broom"})");
  ASSERT_EQ(staff.status, 201) << staff.body;
  const std::string gid = staff.body["id"];
  EXPECT_EQ(Sql("SELECT key || '=' || value FROM meta WHERE key LIKE 'group_%:" + gid + "' ORDER BY key"),
            "group_color:" + gid + "=#A0b1C2\ngroup_expected_start:" + gid + "=07:30\ngroup_icon:" + gid + "=broom");
  auto refused = Curl(account_, "POST", "/v1/people", R"({"name":"Cid","consent":true,"groups":[")" + gid + R"("]})");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(refused.body["error"]["code"], "consent_required");

  // A lock leaving out a real group passes; a rule naming an unknown one is refused.
  auto lock = Curl(account_, "POST", "/v1/cameras/rtsp:porch/locks",
                   R"({"name":"bike","kind":"object","shape":{"box":{"x":0.1,"y":0.1,"w":0.2,"h":0.2}},)"
                   R"("exclude_group_ids":[")" +
                       gid + R"("]})");
  ASSERT_EQ(lock.status, 201) << lock.body;
  EXPECT_EQ(lock.body["exclude_group_ids"], json::Json({gid}));
  auto rule = Curl(account_, "POST", "/v1/rules",
                   R"({"trigger":{"kind":"person_known","group_ids":["grp_00000000000000ff"]},)"
                   R"("actions":[{"kind":"notify"}]})");
  EXPECT_EQ(rule.status, 422);
  EXPECT_EQ(rule.body["error"]["field"], "trigger.group_ids");

  // The export: a ZIP that zipinfo lists and whose metadata jq reads.
  const auto zip = dir_.path() / "ana.zip";
  ASSERT_EQ(Download("/v1/people/" + person_ + "/export", zip), 200);
  auto info = testkit::Run({"zipinfo", "-1", zip.string()});
  ASSERT_EQ(info.exit_code, 0) << info.out;
  EXPECT_EQ(std::count(info.out.begin(), info.out.end(), '\n'), 4) << info.out;
  EXPECT_NE(info.out.find("metadata.json"), std::string::npos);
  auto meta = testkit::Run({"sh", "-c", "unzip -p '" + zip.string() + "' metadata.json | jq -r '.person.name'"});
  EXPECT_EQ(meta.out, "Ana Pictured\n");
  EXPECT_FALSE(ExportLeftovers());
  // A client that leaves mid-download: nothing stays behind.
  EXPECT_EQ(Download("/v1/people/" + person_ + "/export", dir_.path() / "cut.zip",
                     {"--limit-rate", "200K", "--max-time", "1"}),
            0);
  EXPECT_TRUE(testkit::WaitUntil([&] { return !ExportLeftovers(); }, seconds(5)));
  EXPECT_EQ(Curl(account_, "GET", "/v1/people").status, 200) << "the hub serves on";

  EXPECT_EQ(Curl(account_, "DELETE", "/v1/people/" + person_ + "?checkins=KEEP").status, 422);
  EXPECT_EQ(Curl(account_, "DELETE", "/v1/people/" + person_ + "?checkins=delete").status, 204);
  EXPECT_EQ(Sql("SELECT count(*) FROM group_member_info WHERE person_id = '" + person_ + "'"), "0");
  EXPECT_EQ(Curl(account_, "GET", "/v1/people/" + person_).status, 404);
  EXPECT_EQ(hub_->Log().find("Ana Pictured"), std::string::npos);
  EXPECT_EQ(hub_->Log().find("Bea New"), std::string::npos);
}

// Every route of people and groups, for each caller: share viewers holding
// "people" reach the people list, creation, reading and renaming; the
// profile, export, deletion and groups stay the owner's; a viewer without
// "people" gets 403; a stranger's or a revoked grant's key no reply at all.
TEST_F(PeoplePeerTest, WhoReachesWhichRoute) {
  const std::string p = "/v1/people/" + person_;
  const std::string g = "/v1/groups/grp_family";
  const struct {
    std::string method, path, body;
    bool people_viewer;
  } routes[] = {
      {"GET", "/v1/people", "", true},
      {"POST", "/v1/people", R"({"name":"Viewer Made","consent":true})", true},
      {"GET", p, "", true},
      {"PATCH", p, R"({"name":"Ana Renamed"})", true},
      {"GET", p + "/profile", "", false},
      {"GET", p + "/export", "", false},
      {"DELETE", "/v1/people/per_0000000000000000", "", false},
      {"GET", "/v1/groups", "", false},
      {"POST", "/v1/groups", R"({"name":"Viewers"})", false},
      {"GET", g, "", false},
      {"PUT", g, R"({"color":"#000000"})", false},
      {"DELETE", "/v1/groups/grp_0000000000000000", "", false},
  };
  for (const auto& r : routes) {
    const std::string what = r.method + " " + r.path;
    EXPECT_EQ(Curl(plain_, r.method, r.path, r.body).status, 403) << "no people: " << what;
    // A key of no live grant is refused at the handshake: no HTTP reply.
    EXPECT_EQ(Curl(revoked_, r.method, r.path, r.body).status, 0) << "revoked: " << what;
    EXPECT_EQ(Curl(stranger_, r.method, r.path, r.body).status, 0) << "stranger: " << what;
    const int viewer = Curl(viewer_, r.method, r.path, r.body).status;
    if (r.people_viewer) {
      EXPECT_LT(viewer, 300) << "people viewer: " << what;
    } else {
      EXPECT_EQ(viewer, 403) << "people viewer: " << what;
    }
    const int owner = r.path.ends_with("/export") ? Download(r.path, dir_.path() / "o.zip")
                                                  : Curl(account_, r.method, r.path, r.body).status;
    EXPECT_NE(owner, 403) << "owner: " << what;
    EXPECT_NE(owner, 0) << "owner: " << what;
  }
}

}  // namespace
}  // namespace tavrel::worker
