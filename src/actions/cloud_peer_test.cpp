// Pushes and sealed pictures through the real cloud client to the fake
// cloud service, opened again by python-cryptography as the phone app does.
#include <gtest/gtest.h>

#include "actions/cloud_notifier.h"
#include "actions/executor.h"
#include "base/ids.h"
#include "base/json.h"
#include "cloud/identity.h"
#include "testkit/fake_cloud.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "testkit/test_ca.h"

namespace tavrel::actions {
namespace {

using namespace std::chrono_literals;

// One device "dev1" whose notify key the test knows.
class KeyedDevices : public Devices {
 public:
  void PerDevice(Notification& push, bool, const std::vector<std::string>&, const base::Bytes* thumb, const PicKey* pic,
                 bool) override {
    cloud::DevicePush d;
    if (thumb) d.thumb = SealThumb(key, *thumb, push.event_id, "dev1");
    if (pic) d.pic = SealPicKey(key, *pic, push.event_id, "dev1");
    push.per_device["dev1"] = d;
  }
  bool Wants(bool, const std::vector<std::string>&) override { return true; }
  base::Bytes key = base::RandomBytes(32);
};

class CloudPeerTest : public ::testing::Test {
 protected:
  CloudPeerTest() {
    testkit::WritePem(dir_.path(), "ca.pem", ca_.CertPem());
    fake_.SetWorkerKey(identity_->PublicKey());
    cloud_ = std::make_shared<const cloud::Cloud>(fake_.BaseUrl(), identity_,
                                                  cloud::CloudOptions{false, (dir_ / "ca.pem").string()});
    hooks_.notifier = [this] { return std::make_shared<const CloudNotifier>(cloud_); };
    hooks_.devices = devices_;
    hooks_.upload = [this](const base::Deadline&, const std::string& id, const base::Bytes& sealed) {
      UploadPicture(*cloud_, id, sealed);
    };
    hooks_.notify_backoff = std::vector<std::chrono::milliseconds>{20ms, 20ms};
    hooks_.pic_wait = 1ms;
    Image img{64, 48, base::Bytes(64u * 48 * 3, 120)};
    jpeg_ = EncodeJpeg(img, 90);
  }

  actions::Run SnapshotRun() {
    actions::Run run;
    run.source = "rule";
    run.rule_id = "rule_0123456789abcdef";
    run.run_id = "evt_0123456789abcdef";
    run.occ.did = "cam1";
    run.picture = [this](const base::Deadline&) { return jpeg_; };
    return run;
  }

  static rules::Action Snapshot() {
    rules::Action a;
    a.kind = "notify";
    a.snapshot = true;
    return a;
  }

  testkit::TestCa ca_;
  testkit::TempDir dir_;
  testkit::FakeCloud fake_{&ca_};
  std::shared_ptr<const cloud::Identity> identity_ = cloud::Identity::FromSeed(base::Bytes(32, 5));
  std::shared_ptr<const cloud::Cloud> cloud_;
  std::shared_ptr<KeyedDevices> devices_ = std::make_shared<KeyedDevices>();
  Hooks hooks_;
  base::Bytes jpeg_;
};

TEST_F(CloudPeerTest, TheAppOpensTheSealedThumbnailPictureKeyAndPicture) {
  Executor e(hooks_);
  const rules::Result r = e.Do(base::Deadline(), SnapshotRun(), Snapshot());
  ASSERT_TRUE(r.ok) << r.error;
  e.WaitUploads();
  const auto pushes = fake_.Requests("POST", "/notify");
  const auto puts = fake_.Requests("PUT", "/snapshots/");
  ASSERT_EQ(pushes.size(), 1u);
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].content_type, "application/octet-stream");
  const json::Json push = json::Parse(pushes[0].body);
  const json::Json dev = push["per_device"]["dev1"];
  json::Json req = {{"notify_key", base::HexEncode(devices_->key)},
                    {"event_id", "evt_0123456789abcdef"},
                    {"device_id", "dev1"},
                    {"thumb", dev["thumb"]},
                    {"pic", dev["pic"]},
                    {"picture", base::HexEncode(base::AsBytes(puts[0].body))}};
  const auto out = testkit::Run({"/usr/bin/python3", TAVREL_TESTDATA "/open_sealed.py"}, json::Dump(req));
  ASSERT_EQ(out.exit_code, 0) << out.err;
  const json::Json opened = json::Parse(out.out);
  EXPECT_EQ(opened["picture"], base::HexEncode(jpeg_));
  EXPECT_EQ(opened["thumb"], base::HexEncode(MakeThumb(jpeg_)));
  // The picture's id is the last path segment of the upload.
  EXPECT_TRUE(puts[0].target.ends_with(std::string(dev["pic"]).substr(2, 22)));
}

TEST_F(CloudPeerTest, A400WithPicturesIsSentAgainWithoutThem) {
  fake_.RespondOnce("POST /v1/notify", 400, R"({"error":{"code":"bad_picture","message":"no"}})");
  Executor e(hooks_);
  const rules::Result r = e.Do(base::Deadline(), SnapshotRun(), Snapshot());
  EXPECT_TRUE(r.ok) << r.error;
  const auto pushes = fake_.Requests("POST", "/notify");
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_TRUE(json::Parse(pushes[0].body)["per_device"]["dev1"].contains("pic"));
  EXPECT_FALSE(json::Parse(pushes[1].body)["per_device"]["dev1"].contains("pic"));
  EXPECT_TRUE(json::Parse(pushes[1].body)["per_device"]["dev1"].contains("thumb"));
  e.WaitUploads();
}

TEST_F(CloudPeerTest, UploadRetriesFollowTheCloudsAnswers) {
  struct Case {
    std::vector<int> answers;
    size_t puts;
  };
  const Case cases[] = {{{503}, 2}, {{404}, 1}, {{503, 503, 503}, 3}};
  for (const auto& c : cases) {
    testkit::FakeCloud fake(&ca_);
    fake.SetWorkerKey(identity_->PublicKey());
    for (int status : c.answers) fake.RespondOnce("PUT /v1/snapshots/*", status, R"({"error":{"code":"gone"}})");
    auto client = std::make_shared<const cloud::Cloud>(fake.BaseUrl(), identity_,
                                                       cloud::CloudOptions{false, (dir_ / "ca.pem").string()});
    Hooks h = hooks_;
    h.notifier = [client] { return std::make_shared<const CloudNotifier>(client); };
    h.upload = [client](const base::Deadline&, const std::string& id, const base::Bytes& sealed) {
      UploadPicture(*client, id, sealed);
    };
    Executor e(h);
    EXPECT_TRUE(e.Do(base::Deadline(), SnapshotRun(), Snapshot()).ok);
    e.WaitUploads();
    size_t puts = 0;
    for (const auto& r : fake.Requests()) puts += r.method == "PUT";
    EXPECT_EQ(puts, c.puts) << c.answers.size() << " answers, first " << c.answers[0];
  }
}

TEST(UploadErrorCodeTest, NamesTheFailure) {
  EXPECT_EQ(UploadErrorCode(std::make_exception_ptr(cloud::CloudError(404, "gone", "m"))), "gone");
  EXPECT_EQ(UploadErrorCode(std::make_exception_ptr(cloud::CloudError(404, "", ""))), "http_404");
  EXPECT_EQ(UploadErrorCode(std::make_exception_ptr(Error("reset"))), "network");
}

}  // namespace
}  // namespace tavrel::actions
