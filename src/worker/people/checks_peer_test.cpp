// The sample check, the batch delete and the self-test of the built tavrel
// under `tavrel serve` without weights, called by curl as the owner and as a
// share viewer, over events and a face crop the test writes while the hub is
// stopped.
#include <chrono>
#include <filesystem>

#include "analysis/pictures.h"
#include "base/json.h"
#include "store/events.h"
#include "store/store.h"
#include "testkit/certs.h"
#include "vision/gallery/store.h"
#include "worker/hub/curl_hub_testing.h"

namespace tavrel::worker {
namespace {

namespace fs = std::filesystem;

class ChecksPeerTest : public CurlHubTest {
 protected:
  void SetUp() override {
    Serve({.ns_prefix = "chk", .cameras = {"rtsp:porch", "rtsp:garage"}, .perms = {"live", "names", "people"}});
    if (IsSkipped() || HasFatalFailure()) return;
    pic_ = dir_.path() / "face.jpg";
    const auto made = testkit::Run(
        {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=s=320x240", "-frames:v", "1", pic_.string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    ASSERT_EQ(hub_->Signal(SIGTERM, std::chrono::seconds(15)), 0) << hub_->Log();
    since_ = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count() -
             60'000;
    {
      auto s = store::Store::Open(DataDir());
      auto g = gallery::Store::Open(DataDir() / "gallery", s->GalleryKey());
      pid_ = g->CreatePerson("Ann Quuxley", true).id;
      sid_ = g->AddSample(pid_, "face", Bytes(), "phone", "user").id;
      g->Close();
      store::Event seen{.id = "evt_00000000000000e1",
                        .kind = "person",
                        .did = "rtsp:porch",
                        .start_ms = since_ + 10'000,
                        .end_ms = since_ + 20'000};
      seen.person_id = pid_;
      seen.confidence = 0.912f;
      seen.identity = R"({"by":"face","score":0.9})";
      seen.snapshot = "events/2026/01/01/evt_00000000000000e1.jpg";
      store::PutEvent(*s, seen);
      analysis::WritePrivate(DataDir(), analysis::FacePathOf(seen.snapshot), Bytes());
      store::Event stranger{.id = "evt_00000000000000e2",
                            .kind = "person",
                            .did = "rtsp:garage",
                            .start_ms = since_ + 10'000,
                            .end_ms = since_ + 20'000};
      store::PutEvent(*s, stranger);
    }
    Start();
  }

  base::Bytes Bytes() const {
    const auto r = testkit::Run({"cat", pic_.string()});
    return base::Bytes(r.out.begin(), r.out.end());
  }
  std::string SelfTest(const std::string& did) const {
    return "/v1/people/" + pid_ + "/selftest?did=" + did + "&since_ms=" + std::to_string(since_);
  }
  Answer Check(const testkit::Cert& cert) {
    return CurlForm(cert, "/v1/people/" + pid_ + "/samples/check", {"file=@" + pic_.string()});
  }

  fs::path pic_;
  std::string pid_, sid_;
  int64_t since_ = 0;
};

TEST_F(ChecksPeerTest, ChecksSelfTestsAndDeletesThroughCurl) {
  // Without weights the check says why, as the vision set-up recorded it.
  const Answer upload = Check(account_);
  ASSERT_EQ(upload.status, 503) << upload.body;
  EXPECT_EQ(upload.body["error"]["code"], "analysis_unavailable");
  EXPECT_EQ(upload.body["error"]["message"], "the recognition models are not loaded on this mini PC");
  ASSERT_TRUE(upload.body["error"]["reason"].is_string()) << upload.body;
  const std::string reason = upload.body["error"]["reason"];
  EXPECT_FALSE(reason.empty());
  EXPECT_NE(hub_->Log().find("analysis unavailable: the worker streams without recognition reason=" + reason),
            std::string::npos)
      << reason << "\n"
      << hub_->Log();
  const Answer face = Curl(account_, "POST", "/v1/people/" + pid_ + "/samples/check",
                           R"({"event_id":"evt_00000000000000e1","face_id":"fac_00000000000000e1"})");
  EXPECT_EQ(face.status, 503) << face.body;
  const Answer gone = Curl(account_, "POST", "/v1/people/" + pid_ + "/samples/check",
                           R"({"event_id":"evt_00000000000000e2","face_id":"fac_00000000000000e2"})");
  EXPECT_EQ(gone.status, 404) << gone.body;
  EXPECT_EQ(gone.body["error"]["message"], "no such face");

  // The self-test over the events written: recognised at the porch, not in
  // the garage.
  Answer r = Curl(account_, "GET", SelfTest("rtsp:porch"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body,
            json::Json(
                {{"state", "recognized"}, {"event_id", "evt_00000000000000e1"}, {"confidence", 0.91}, {"by", "face"}}));
  r = Curl(account_, "GET", SelfTest("rtsp:garage"));
  EXPECT_EQ(r.body, json::Json({{"state", "not_recognized"}, {"event_id", "evt_00000000000000e2"}}));
  r = Curl(account_, "GET", "/v1/people/" + pid_ + "/selftest?did=rtsp:porch&since_ms=0");
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body["error"]["message"], "did and since_ms are required");

  // The viewer's share holds "people" and the porch: its self-test there,
  // no other camera, and no check or delete at all.
  r = Curl(viewer_, "GET", SelfTest("rtsp:porch"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["state"], "recognized");
  r = Curl(viewer_, "GET", SelfTest("rtsp:garage"));
  EXPECT_EQ(r.status, 404) << r.body;
  EXPECT_EQ(r.body["error"]["message"], "no such camera");
  EXPECT_EQ(Check(viewer_).status, 403);
  const std::string ids = R"({"sample_ids":[")" + sid_ + R"("]})";
  EXPECT_EQ(Curl(viewer_, "POST", "/v1/people/" + pid_ + "/samples/delete", ids).status, 403);
  // A key the hub does not know is refused at the handshake: no reply.
  const testkit::Cert stranger = testkit::MakeCert(dir_.path(), "stranger", "ec");
  EXPECT_EQ(Curl(stranger, "GET", SelfTest("rtsp:porch")).status, 0);

  // The owner's batch delete.
  r = Curl(account_, "POST", "/v1/people/" + pid_ + "/samples/delete", ids);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body["deleted"], json::Json({sid_}));
  EXPECT_EQ(r.body["person"]["counts"]["pending"], 0);
  EXPECT_EQ(hub_->Log().find("Quuxley"), std::string::npos);

  // A revoked grant opens nothing.
  ASSERT_EQ(hub_->Signal(SIGTERM, std::chrono::seconds(15)), 0) << hub_->Log();
  ASSERT_EQ(
      testkit::Run({"sqlite3", (DataDir() / "tavrel.db").string(), "UPDATE grants SET state = 'revoked'"}).exit_code,
      0);
  Start();
  EXPECT_EQ(Curl(viewer_, "GET", SelfTest("rtsp:porch")).status, 0);
  EXPECT_EQ(Curl(account_, "GET", SelfTest("rtsp:porch")).status, 200);
}

}  // namespace
}  // namespace tavrel::worker
