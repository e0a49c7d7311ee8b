#include "worker/hub/hub_log.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json.h"
#include "store/recording.h"
#include "store/store.h"
#include "testkit/tempdir.h"
#include "worker/admin/journal.h"

namespace tavrel::worker {
namespace {

class HubLogTest : public ::testing::Test {
 protected:
  testkit::TempDir dir_;
  std::unique_ptr<store::Store> store_ = store::Store::Open(dir_ / "data");
  base::FakeClock clock_;
  HubLog log_{*store_, clock_, dir_ / "data"};
};

TEST_F(HubLogTest, SystemEventsGoToTheStore) {
  log_.SystemEvent("camera.offline", "rtsp:1", "");
  auto events = store::SystemEvents(*store_, 10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, "camera.offline");
  EXPECT_EQ(events[0].did, "rtsp:1");
  EXPECT_EQ(events[0].at_ms, clock_.NowMs());
}

TEST_F(HubLogTest, JournalEntriesCarryTheClocksTime) {
  log_.JournalEntry("reset", "video", "admin", {"recordings"});
  const auto lines = ReadJournal(dir_ / "data");
  ASSERT_EQ(lines.size(), 1u);
  const auto j = json::Parse(lines[0]);
  EXPECT_EQ(j["at_ms"], clock_.NowMs());
  EXPECT_EQ(j["action"], "reset");
  EXPECT_EQ(j["level"], "video");
  EXPECT_EQ(j["via"], "admin");
  EXPECT_EQ(j["detail"], json::Json::array({"recordings"}));
}

TEST_F(HubLogTest, AFailingWriteIsOnlyLogged) {
  // A directory where the journal file goes: the append fails, the caller
  // goes on.
  std::filesystem::create_directories(dir_ / "data" / kJournalFile);
  EXPECT_NO_THROW(log_.JournalEntry("reset", "", "cli", {}));
  store_->Close();
  EXPECT_NO_THROW(log_.SystemEvent("camera.offline", "", ""));
}

}  // namespace
}  // namespace tavrel::worker
