#include "worker/admin/journal.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"
#include "base/json.h"
#include "testkit/tempdir.h"

namespace tavrel::worker {
namespace {

std::string Content(const std::filesystem::path& path) { return base::ReadFile(path).value_or(""); }

TEST(Journal, OneLinePerEntryWithTheKeysInOrder) {
  testkit::TempDir dir;
  AppendJournal(dir.path(), {1'700'000'000'123, "reset", "video", "admin", {"recordings", "unpinned_event_clips"}});
  AppendJournal(dir.path(), {1'700'000'000'456, "data.move", "", "cli", {}});
  auto lines = ReadJournal(dir.path());
  ASSERT_EQ(lines.size(), 2u);
  auto first = json::Parse(lines[0]);
  EXPECT_EQ(first["os_user"], "root") << "the test runs as root";
  EXPECT_TRUE(lines[0].starts_with(R"({"at_ms":1700000000123,"action":"reset","level":"video","os_user":")"))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(R"(","via":"admin","detail":["recordings","unpinned_event_clips"]})")) << lines[0];
  // No level and no detail: neither key.
  EXPECT_EQ(lines[1].find("level"), std::string::npos);
  EXPECT_EQ(lines[1].find("detail"), std::string::npos);
  EXPECT_TRUE(Content(dir / kJournalFile).ends_with("}\n"));

  struct stat st {};
  ASSERT_EQ(stat((dir / kJournalFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Journal, BrokenUtf8InADetailIsReplacedNotThrown) {
  testkit::TempDir dir;
  AppendJournal(dir.path(), {1, "owner.device_added", "", "api", {std::string("ph\xffone")}});
  auto lines = ReadJournal(dir.path());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ph\xef\xbf\xbdone"), std::string::npos);
}

TEST(Journal, DamagedLinesAreSkippedWhenReading) {
  testkit::TempDir dir;
  AppendJournal(dir.path(), {1, "reset", "owner", "cli", {"owner"}});
  {
    std::ofstream out(dir / kJournalFile, std::ios::app);
    out << "{not json\n\n";
  }
  AppendJournal(dir.path(), {2, "reset", "video", "cli", {}});
  {
    std::ofstream out(dir / kJournalFile, std::ios::app);
    out << R"({"at_ms":3,"action":"res)";  // a half-written last line
  }
  auto lines = ReadJournal(dir.path());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::Parse(lines[1])["at_ms"], 2);
}

TEST(Journal, AMissingFileReadsEmpty) {
  testkit::TempDir dir;
  EXPECT_TRUE(ReadJournal(dir.path()).empty());
}

TEST(Journal, APlantedSymlinkIsNeitherFollowedNorRead) {
  testkit::TempDir dir;
  const auto target = dir / "elsewhere";
  { std::ofstream(target) << "x\n"; }
  std::filesystem::create_symlink(target, dir / kJournalFile);
  EXPECT_THROW(AppendJournal(dir.path(), {1, "reset", "", "api", {}}), Error);
  EXPECT_THROW(ReadJournal(dir.path()), Error);
  EXPECT_EQ(Content(target), "x\n");
}

TEST(Journal, LinesOfTwoProcessesAtOnceStayWhole) {
  testkit::TempDir dir;
  constexpr int kChildren = 3;
  constexpr int kEach = 300;
  // Long details make each line span several pipe-sized chunks, where
  // interleaving would show if writes were split.
  const std::vector<std::string> detail(8, std::string(600, 'd'));
  std::vector<pid_t> kids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) AppendJournal(dir.path(), {c * 10'000 + i, "test", "", "cli", detail});
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (int i = 0; i < kEach; ++i) AppendJournal(dir.path(), {100'000 + i, "test", "", "worker", detail});
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string all = Content(dir / kJournalFile);
  EXPECT_EQ(static_cast<int>(std::count(all.begin(), all.end(), '\n')), (kChildren + 1) * kEach);
  EXPECT_EQ(static_cast<int>(ReadJournal(dir.path()).size()), (kChildren + 1) * kEach);
}

TEST(Journal, TheFactoryEntry) {
  testkit::TempDir dir;
  JournalFactoryReset(dir.path(), "cli");
  auto lines = ReadJournal(dir.path());
  ASSERT_EQ(lines.size(), 1u);
  auto j = json::Parse(lines[0]);
  EXPECT_EQ(j["action"], "reset");
  EXPECT_EQ(j["level"], "factory");
  EXPECT_EQ(j["via"], "cli");
  EXPECT_EQ(j["detail"], json::Json::array({"everything"}));
}

}  // namespace
}  // namespace tavrel::worker
