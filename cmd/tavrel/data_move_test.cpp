#include "data_move.h"

#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/error.h"
#include "base/files.h"
#include "testkit/mountns.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "worker/admin/journal.h"

namespace tavrel::cmd {
namespace {

namespace fs = std::filesystem;

class DataMoveTest : public ::testing::Test {
 protected:
  DataMoveTest() {
    hooks_.running = [this](const fs::path&) { return running_; };
    hooks_.free = [this](const fs::path&) { return free_; };
    hooks_.same_volume = [this](const fs::path&, const fs::path&) { return same_volume_; };
    hooks_.stop = [this](const fs::path& dir, const ServiceRecord&) { calls_.push_back("stop " + dir.string()); };
    hooks_.start = [this](const fs::path& dir, const ServiceRecord&) {
      calls_.push_back("start " + dir.string());
      if (start_fails_) throw tavrel::Error("no service manager");
    };
  }

  // A data directory of 1,000,000 bytes in two files.
  fs::path MakeData(const fs::path& dir) {
    fs::create_directories(dir / "recordings");
    std::ofstream(dir / "tavrel.db") << std::string(400'000, 'd');
    std::ofstream(dir / "recordings" / "a.mp4") << std::string(600'000, 'v');
    return dir;
  }
  std::string Refusal(const fs::path& from, const fs::path& to) {
    try {
      MoveData(from, to, hooks_);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  testkit::TempDir dir_;
  MoveHooks hooks_;
  bool running_ = false, same_volume_ = true, start_fails_ = false;
  int64_t free_ = -1;
  std::vector<std::string> calls_;
};

TEST_F(DataMoveTest, RefusesBeforeTouchingAnything) {
  const fs::path data = MakeData(dir_ / "a" / "data");
  fs::create_directories(dir_ / "full");
  std::ofstream(dir_ / "full" / "x") << "x";
  const std::pair<fs::path, std::string> cases[] = {
      {data, "the new directory cannot be the data directory or inside it"},
      {data / "sub", "the new directory cannot be the data directory or inside it"},
      {data / ".." / "data" / "sub", "the new directory cannot be the data directory or inside it"},
      {dir_ / "a", "the new directory cannot contain the data directory"},
      {dir_ / "full", (dir_ / "full").string() + " exists and is not empty"},
  };
  for (const auto& [to, want] : cases) EXPECT_EQ(Refusal(data, to), want) << to;
  EXPECT_EQ(Refusal(dir_ / "nosuch", dir_ / "b"), (dir_ / "nosuch").string() + " is not a data directory");

  running_ = true;
  EXPECT_EQ(Refusal(data, dir_ / "b"),
            "a worker is running on this directory: stop the worker first (or install it with \"tavrel service "
            "install\")");
  running_ = false;
  // Another volume needs the size and a twentieth more.
  same_volume_ = false;
  free_ = 1'049'999;
  EXPECT_EQ(Refusal(data, dir_ / "b" / "data"),
            "not enough space at " + (dir_ / "b").string() + ": 1049999 bytes free, 1050000 needed");
  EXPECT_TRUE(calls_.empty());
  EXPECT_EQ(DirSize(data), 1'000'000);
  EXPECT_FALSE(fs::exists(dir_ / "b" / "data"));
}

TEST_F(DataMoveTest, SameVolumeRenamesAndRestartsTheService) {
  const fs::path data = MakeData(dir_ / "data");
  WriteServiceRecord(data, {.name = "tavrel", .system = true});
  fs::create_directories(dir_ / "new");  // empty: accepted and replaced
  running_ = true;  // the service's worker: stopped by the hook
  free_ = 0;        // never asked on one volume
  const int64_t size = DirSize(data);
  MoveResult r = MoveData(data, dir_ / "new", hooks_);
  EXPECT_TRUE(r.same_volume);
  EXPECT_TRUE(r.service);
  EXPECT_EQ(r.bytes, size);
  EXPECT_EQ(calls_, (std::vector<std::string>{"stop " + data.string(), "start " + (dir_ / "new").string()}));
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(fs::exists(dir_ / "new.partial"));
  EXPECT_EQ(fs::file_size(dir_ / "new" / "recordings" / "a.mp4"), 600'000u);
  auto journal = worker::ReadJournal(dir_ / "new");
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_NE(journal[0].find("\"action\":\"data.move\""), std::string::npos);
  EXPECT_NE(journal[0].find("\"via\":\"cli\""), std::string::npos);
}

TEST_F(DataMoveTest, AServiceThatDoesNotStartAfterTheMove) {
  const fs::path data = MakeData(dir_ / "data");
  WriteServiceRecord(data, {.name = "tavrel", .system = true});
  start_fails_ = true;
  EXPECT_EQ(Refusal(data, dir_ / "new"), "moved, but the service did not start: no service manager");
  EXPECT_TRUE(fs::exists(dir_ / "new" / "tavrel.db"));
}

// Two tmpfs volumes in a private mount namespace.
class CrossVolumeTest : public DataMoveTest {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for tmpfs mounts";
    testkit::EnterPrivateMounts();
    testkit::MountTmpfs(dir_ / "one");
    hooks_ = DefaultMoveHooks();
  }
};

TEST_F(CrossVolumeTest, CopiesRegularFilesOnlyAndRemovesTheOld) {
  testkit::MountTmpfs(dir_ / "two");
  const fs::path data = MakeData(dir_ / "one" / "data");
  fs::permissions(data / "tavrel.db", fs::perms(0600));
  fs::create_symlink("/etc/passwd", data / "link");
  fs::create_directory_symlink("..", data / "recordings" / "loop");
  ASSERT_EQ(mkfifo((data / "fifo").c_str(), 0600), 0);

  MoveResult r = MoveData(data, dir_ / "two" / "hub", hooks_);
  EXPECT_FALSE(r.same_volume);
  EXPECT_EQ(r.bytes, 1'000'000);
  const fs::path to = dir_ / "two" / "hub";
  // What was there, and the journal entry of the move.
  EXPECT_EQ(DirSize(to), 1'000'000 + static_cast<int64_t>(fs::file_size(to / "admin-journal.jsonl")));
  EXPECT_EQ(fs::status(to / "tavrel.db").permissions() & fs::perms::all, fs::perms(0600));
  for (const char* left_out : {"link", "fifo", "recordings/loop"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(to / left_out))) << left_out;
  }
  EXPECT_FALSE(fs::exists(data));
  EXPECT_FALSE(fs::exists(dir_ / "two" / "hub.partial"));
  EXPECT_EQ(worker::ReadJournal(to).size(), 1u);
}

TEST_F(CrossVolumeTest, AFailedCopyLeavesTheOldDataAndItsService) {
  testkit::MountTmpfs(dir_ / "small", 256 << 10);
  const fs::path data = MakeData(dir_ / "one" / "data");
  WriteServiceRecord(data, {.name = "tavrel", .system = true});
  std::vector<std::string> calls;
  hooks_.free = [](const fs::path&) -> int64_t { return -1; };  // unknown: the copy finds out
  hooks_.stop = [&](const fs::path& dir, const ServiceRecord&) { calls.push_back("stop " + dir.string()); };
  hooks_.start = [&](const fs::path& dir, const ServiceRecord&) { calls.push_back("start " + dir.string()); };
  EXPECT_THROW(MoveData(data, dir_ / "small" / "hub", hooks_), std::exception);
  EXPECT_EQ(calls, (std::vector<std::string>{"stop " + data.string(), "start " + data.string()}));
  EXPECT_EQ(fs::file_size(data / "recordings" / "a.mp4"), 600'000u);
  EXPECT_FALSE(fs::exists(dir_ / "small" / "hub.partial"));
  EXPECT_FALSE(fs::exists(dir_ / "small" / "hub"));
}

TEST_F(CrossVolumeTest, AnOldDirectoryThatCannotGoIsOnlyAWarning) {
  testkit::MountTmpfs(dir_ / "two");
  const fs::path data = MakeData(dir_ / "one" / "data");
  // A mount point inside cannot be removed.
  testkit::MountTmpfs(data / "busy");
  MoveResult r = MoveData(data, dir_ / "two" / "hub", hooks_);
  EXPECT_NE(r.warning.find("could not be removed completely"), std::string::npos) << r.warning;
  EXPECT_EQ(fs::file_size(dir_ / "two" / "hub" / "recordings" / "a.mp4"), 600'000u);
}

// Two mounts of one file system share st_dev, yet rename between them
// fails with EXDEV: the move copies then.
TEST_F(CrossVolumeTest, ARenameRefusedAcrossMountsFallsBackToTheCopy) {
  const fs::path data = MakeData(dir_ / "one" / "data");
  fs::create_directories(dir_ / "one" / "elsewhere");
  fs::create_directories(dir_ / "bound");
  ASSERT_EQ(mount((dir_ / "one" / "elsewhere").c_str(), (dir_ / "bound").c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_TRUE(hooks_.same_volume(data, dir_ / "bound"));
  MoveResult r = MoveData(data, dir_ / "bound" / "hub", hooks_);
  EXPECT_FALSE(r.same_volume);
  EXPECT_EQ(fs::file_size(dir_ / "one" / "elsewhere" / "hub" / "tavrel.db"), 400'000u);
  EXPECT_FALSE(fs::exists(data));
}

TEST(DataCommandTest, UsageAndRequiredTarget) {
  auto usage = testkit::Run({TAVREL_BIN, "data"});
  EXPECT_EQ(usage.exit_code, 2);
  EXPECT_EQ(usage.err,
            "usage: tavrel data move -data <current> -to <new>\n\nMoves the data directory. A worker running as a "
            "service (\"tavrel service\ninstall\") is stopped and installed again for the new directory; any "
            "other\nrunning worker must be stopped first.\n");
  auto to = testkit::Run({TAVREL_BIN, "data", "move", "-data", "/nonexistent"});
  EXPECT_EQ(to.exit_code, 1);
  EXPECT_EQ(to.err, "error: -to is required\n");
  EXPECT_EQ(to.out, "");
}

}  // namespace
}  // namespace tavrel::cmd
