// The reset levels as an owner meets them: the built tavrel serve running
// in a namespace of its own, and the console's `tavrel reset -level …`
// reaching it over the admin socket. Afterwards nothing of the level is on
// disk or in the store, and it stays gone after the next start's prune and
// reconcile.
#include <signal.h>

#include <gtest/gtest.h>

#include <regex>

#include "base/clock.h"
#include "recording/segment_testing.h"
#include "store/cameras.h"
#include "store/notifications.h"
#include "store/recording.h"
#include "store/sharing.h"
#include "testkit/certs.h"
#include "testkit/fake_cloud.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "worker/hub/serve_testing.h"
#include "worker/owner/owner_testing.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

class ResetPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    ns_ = std::make_unique<testkit::Netns>(testkit::UniqueName("rst"));
    std::filesystem::create_directories(DataDir());
  }
  void TearDown() override {
    if (hub_) hub_->Signal(SIGTERM, seconds(15));
    if (cloud_) ns_->Call([&] { cloud_.reset(); });
  }

  std::filesystem::path DataDir() const { return dir_ / "config" / "tavrel"; }
  std::unique_ptr<store::Store> Store() const { return store::Store::Open(DataDir()); }

  // -dev lets the hub link to the plain-HTTP fake cloud. With the fake cloud, the hub announces itself to it.
  void Start() {
    std::vector<std::string> flags{"-dev"};
    if (cloud_) flags.insert(flags.end(), {"-cloud-url", cloud_->BaseUrl()});
    hub_ = StartServe(*ns_, dir_.path(), ++starts_, flags);
    ASSERT_TRUE(
        testkit::WaitUntil([&] { return hub_->Log().find("worker listening") != std::string::npos; }, seconds(20)))
        << hub_->Log();
  }
  void Stop() {
    ASSERT_EQ(hub_->Signal(SIGTERM, seconds(15)), 0) << hub_->Log();
    hub_.reset();
  }

  // The console, as the hub's user runs it beside the running hub.
  testkit::Result Console(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"env", "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                  "XDG_STATE_HOME=" + (dir_ / "state").string(), TAVREL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return testkit::Run(argv);
  }

  Curled Api(const std::string& method, const std::string& path, const std::string& body = "") {
    return CurlApi(ns_->name(), &owner_, method, path, body);
  }

  // A recording segment file of the camera named Porch, as a ring writes
  // it, `ago_ms` before now.
  std::string PutSegment(const std::string& name, int64_t ago_ms) const {
    const std::string rel = "Recordings/Porch/2026-12-17/" + name + ".mp4";
    recording::testing::WriteFile(DataDir() / rel,
                                  recording::testing::BuildSegment(2, base::SystemClock().NowMs() - ago_ms).bytes);
    return rel;
  }
  static std::vector<std::string> SegmentPaths(store::Store& s) {
    std::vector<std::string> out;
    for (const auto& seg : store::AllSegments(s)) out.push_back(seg.path);
    return out;
  }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::Netns> ns_;
  std::unique_ptr<testkit::Process> hub_;
  std::unique_ptr<testkit::FakeCloud> cloud_;  // made and destroyed inside ns_
  testkit::Cert owner_ = testkit::MakeCert(dir_.path(), "owner", "ec");
  int starts_ = 0;
};

// Deleted recordings used to come back: the rows went, the files stayed, and
// the next reconcile indexed them again.
TEST_F(ResetPeerTest, TheVideoLevelRemovesRecordingsForGood) {
  store::SyncCameras(*Store(), {store::Camera{.did = "rtsp:porch", .name = "Porch", .provider = "rtsp"}}, 1);
  const std::string old = PutSegment("10-00-00", 3'600'000);
  Start();
  // The start's reconcile indexes the file it finds.
  ASSERT_TRUE(testkit::WaitUntil([&] { return SegmentPaths(*Store()) == std::vector<std::string>{old}; }, seconds(20)))
      << hub_->Log();

  auto r = Console({"reset", "-level", "video", "--confirm"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Reset video done.\n  erased: recordings, unpinned_event_clips"), std::string::npos) << r.out;
  EXPECT_FALSE(std::filesystem::exists(DataDir() / old));
  EXPECT_TRUE(SegmentPaths(*Store()).empty());

  // The next start's reconcile finds only what is on disk now: a segment
  // written after the reset, and not the one the reset removed.
  Stop();
  const std::string later = PutSegment("11-00-00", 1'800'000);
  Start();
  EXPECT_TRUE(
      testkit::WaitUntil([&] { return SegmentPaths(*Store()) == std::vector<std::string>{later}; }, seconds(20)))
      << ::testing::PrintToString(SegmentPaths(*Store()));
  EXPECT_FALSE(std::filesystem::exists(DataDir() / old));
}

// The owner level forgets the owner's shares and notify devices, shows the
// new code and asks the cloud for an announce at once.
TEST_F(ResetPeerTest, TheOwnerLevelForgetsSharesAndDevicesAndAnnouncesAtOnce) {
  PairOwner(DataDir(), owner_);
  {
    auto s = Store();
    store::PutGrant(*s, {.id = "grt_1", .account_id = "acct_v", .version = 1, .blob = "x", .state = "active"});
    store::SetGrantBlocked(*s, "grt_1", true, 1);
    store::PutNotifyDevice(*s, {.device_id = "dev_1", .owner = true, .sealed_key = "k", .created_ms = 1});
  }
  // A cloud to announce to, not linked to an account (a linked hub does
  // not announce).
  ns_->Call([&] { cloud_ = std::make_unique<testkit::FakeCloud>(nullptr); });
  Start();
  // Paired, the hub does not announce (unpaired, it would every 300 s).
  ASSERT_EQ(Api("GET", "/v1/status").status, 200);
  ASSERT_EQ(store::Grants(*Store(), "acct_v").size(), 1u);

  auto r = Console({"reset", "-level", "owner", "--confirm"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("new setup code: [0-9]{4}-[0-9]{4}\n"))) << r.out;
  auto s = Store();
  EXPECT_TRUE(store::Grants(*s, "acct_v").empty());
  EXPECT_FALSE(store::GrantBlocked(*s, "grt_1"));
  EXPECT_TRUE(store::NotifyDevices(*s).empty());
  EXPECT_FALSE(store::GetPairing(*s).paired);
  // Waiting to be paired again, it tells the cloud at once, not at its
  // next round.
  EXPECT_TRUE(testkit::WaitUntil([&] { return !cloud_->Requests("POST", "/workers/announce").empty(); }, seconds(10)));
  // The former owner is refused at once.
  EXPECT_NE(Api("GET", "/v1/status").status, 200);
}

// The accounts level tells the cloud before it forgets the link.
TEST_F(ResetPeerTest, TheAccountsLevelUnlinksThroughTheCloud) {
  PairOwner(DataDir(), owner_);
  ns_->Call([&] { cloud_ = std::make_unique<testkit::FakeCloud>(nullptr); });
  Start();
  ASSERT_EQ(
      Api("POST", "/v1/cloud/link", json::Dump(json::Json{{"link_token", "tok"}, {"cloud_url", cloud_->BaseUrl()}}))
          .status,
      200);
  ASSERT_TRUE(std::filesystem::exists(DataDir() / "cloud.json"));

  auto r = Console({"reset", "-level", "accounts", "-xiaomi=false", "--confirm"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("erased: cloud\n"), std::string::npos) << r.out;
  EXPECT_EQ(cloud_->Requests("POST", "/workers/unlink").size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(DataDir() / "cloud.json"));
  // Still unlinked after a new start.
  Stop();
  Start();
  EXPECT_NE(Console({"cloud", "status"}).out.find("cloud:     not linked\n"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::worker
