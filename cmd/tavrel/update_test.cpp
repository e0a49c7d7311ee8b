#include "update.h"

#include <gtest/gtest.h>

#include <future>

#include "base/files.h"
#include "release/marker.h"
#include "release/test_http_server.h"
#include "release/test_release_key.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "worker/admin/journal.h"

namespace tavrel::cmd {
namespace {

namespace fs = std::filesystem;
using release::testing::HttpServer;
using release::testing::ReleaseKey;

class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() {
    fs::create_directories(Data());
    base::WriteFileAtomic(Exe(), "old program");
    release::Manifest m;
    m.version = "9.9.9";
    m.artifacts["linux/amd64"] = key_.ArtifactFor("new program", server_.Url("/tavrel"));
    server_.Set("/manifest", {200, key_.Envelope(m.ToJson()), ""});
    server_.Set("/tavrel", {200, "new program", ""});
    hooks_.running = [this](const fs::path&) { return running_; };
    hooks_.restart = [this](const fs::path&, const ServiceRecord&) {
      ++restarts_;
      if (confirm_) release::RemoveMarker(Data());
    };
    hooks_.version = [this](const fs::path&) { return version_; };
    hooks_.clock = &clock_;
  }
  fs::path Data() const { return dir_ / "data"; }
  fs::path Exe() const { return dir_ / "tavrel"; }
  UpdateResult Apply() {
    auto fetched = release::Fetch(server_.Url("/manifest"), true, key_.Public(), "0.3.2", "linux/amd64");
    return ApplyUpdate(Data(), Exe(), key_.Public(), true, fetched, hooks_);
  }
  // Runs apply while the fake clock goes through the minute's watch; its
  // error text, or "healthy".
  std::string ApplyThroughTheMinute() {
    auto done = std::async(std::launch::async, [&] {
      try {
        Apply();
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
      return std::string("healthy");
    });
    for (int i = 1; i <= 60; ++i) {
      clock_.WaitForSleepCall(i);
      clock_.Advance(std::chrono::seconds(1));
    }
    return done.get();
  }
  std::string Journal() {
    std::string all;
    for (const auto& l : worker::ReadJournal(Data())) all += l + "\n";
    return all;
  }

  testkit::TempDir dir_;
  HttpServer server_;
  ReleaseKey key_;
  base::FakeClock clock_;
  UpdateHooks hooks_;
  bool running_ = false, confirm_ = false;
  std::string version_;
  int restarts_ = 0;
};

TEST_F(UpdateTest, WithoutAServiceItInstallsAndLeavesTheConfirmationToTheNextStart) {
  UpdateResult r = Apply();
  EXPECT_EQ(r.from, "0.3.2");
  EXPECT_EQ(r.to, "9.9.9");
  EXPECT_FALSE(r.service);
  EXPECT_FALSE(r.healthy);
  EXPECT_EQ(base::ReadFile(Exe()).value_or(""), "new program");
  EXPECT_EQ(base::ReadFile(r.previous).value_or(""), "old program");
  EXPECT_TRUE(release::ReadMarker(Data()));
  EXPECT_NE(Journal().find("\"action\":\"update.apply\""), std::string::npos);
}

TEST_F(UpdateTest, ARunningWorkerWithoutTheServiceIsRefusedBeforeTheDownload) {
  running_ = true;
  try {
    Apply();
    FAIL() << "no refusal";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "a worker is running on this directory without the service: stop it first, update, start it again");
  }
  EXPECT_EQ(server_.Hits("/tavrel"), 0);
  EXPECT_EQ(base::ReadFile(Exe()).value_or(""), "old program");
}

TEST_F(UpdateTest, TheServiceComesBackHealthy) {
  WriteServiceRecord(Data(), {.name = "tavrel", .system = true});
  confirm_ = true;
  version_ = "9.9.9";
  UpdateResult r = Apply();
  EXPECT_TRUE(r.service);
  EXPECT_TRUE(r.healthy);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(base::ReadFile(Exe()).value_or(""), "new program");
}

TEST_F(UpdateTest, ANewVersionThatNeverConfirmsIsRolledBackAfterAMinute) {
  WriteServiceRecord(Data(), {.name = "tavrel", .system = true});
  running_ = true;  // the service's own worker
  EXPECT_EQ(ApplyThroughTheMinute(), "version 9.9.9 did not report healthy within 1m0s; the previous binary is back");
  EXPECT_EQ(base::ReadFile(Exe()).value_or(""), "old program");
  EXPECT_FALSE(release::ReadMarker(Data()));
  EXPECT_EQ(restarts_, 2) << "once for the new version, once for the previous";
  const std::string journal = Journal();
  EXPECT_LT(journal.find("update.apply"), journal.find("update.rollback")) << journal;
}

TEST_F(UpdateTest, ANewVersionThatRolledItselfBack) {
  WriteServiceRecord(Data(), {.name = "tavrel", .system = true});
  confirm_ = true;  // the marker goes, but the old version answers
  version_ = "0.3.2";
  EXPECT_EQ(ApplyThroughTheMinute(),
            "version 9.9.9 did not report healthy within 1m0s; the new version already rolled back to the previous "
            "binary");
}

TEST_F(UpdateTest, TheManifestAddress) {
  setenv("TAVREL_UPDATE_URL", "https://env.example/m", 1);
  EXPECT_EQ(UpdateUrl(Data(), ""), "https://env.example/m");
  EXPECT_EQ(UpdateUrl(Data(), "https://flag.example/m"), "https://flag.example/m");
  WriteServiceRecord(Data(), {.name = "tavrel", .args = std::vector<std::string>{"-keep-awake", "-update-url",
                                                                                   "https://svc.example/m"}});
  EXPECT_EQ(UpdateUrl(Data(), ""), "https://svc.example/m");
  WriteServiceRecord(Data(), {.name = "tavrel", .args = std::vector<std::string>{"-update-url=https://eq.example/m"}});
  EXPECT_EQ(UpdateUrl(Data(), ""), "https://eq.example/m");
  unsetenv("TAVREL_UPDATE_URL");
}

TEST(UpdateCommandTest, UsageAndMissingAddress) {
  auto usage = testkit::Run({TAVREL_BIN, "update"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err, "usage: tavrel update check|apply [-data dir] [-url manifest-url]\n");
  auto none = testkit::Run({"env", "-u", "TAVREL_UPDATE_URL", TAVREL_BIN, "update", "check", "-data", "/nonexistent"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "error: no update URL: pass -url or install the service with -- -update-url …\n");
}

}  // namespace
}  // namespace tavrel::cmd
