#include "worker/wipe.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testkit/netns.h"
#include "testkit/tempdir.h"
#include "worker/admin/journal.h"
#include "worker/hub/errors.h"

namespace tavrel::worker {
namespace {

TEST(Wipe, FinishingRemovesTheMarkLastAndStartsTheJournal) {
  testkit::TempDir dir;
  base::WriteFileAtomic(dir / "identity.json", "{}");
  base::WriteFileAtomic(dir / "session.json", "{}");
  JournalFactoryReset(dir.path(), "cli");  // an old journal goes with the wipe
  MarkReset(dir.path(), "admin");
  ASSERT_EQ(PendingReset(dir.path()), std::optional<std::string>("admin"));

  base::WriteFileAtomic(dir / "outside-session.json", "{}");
  FinishFactoryReset(dir.path(), dir / "outside-session.json", "admin");
  EXPECT_FALSE(PendingReset(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(dir / "identity.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "outside-session.json"));
  EXPECT_EQ(ReadJournal(dir.path()).size(), 1u);
}

TEST(Wipe, AnUnreadableMarkStillCountsAsAReset) {
  testkit::TempDir dir;
  base::WriteFileAtomic(dir / "reset-pending", "something else");
  EXPECT_EQ(PendingReset(dir.path()), std::optional<std::string>("api"));
}

TEST(Wipe, AWipeFailingHalfWayKeepsTheMark) {
  if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for a mount namespace";
  testkit::TempDir dir;
  std::filesystem::create_directories(dir / "Recordings");
  std::filesystem::create_directories(dir / "elsewhere");
  base::WriteFileAtomic(dir / "identity.json", "{}");
  MarkReset(dir.path(), "api");
  // In a child with a mount namespace of its own, a mount on Recordings
  // makes its removal fail (busy) whatever the caller's rights.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount((dir / "elsewhere").c_str(), (dir / "Recordings").c_str(), nullptr, MS_BIND, nullptr) != 0) {
      _exit(3);
    }
    try {
      FinishFactoryReset(dir.path(), dir / "session.json", "api");
      _exit(1);
    } catch (const Error& e) {
      _exit(e.Is(kErrResetIncomplete) && std::string(e.what()).starts_with("worker: reset incomplete: ") ? 0 : 2);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The rest went, the mark stayed for the next start, nothing journalled.
  EXPECT_FALSE(std::filesystem::exists(dir / "identity.json"));
  EXPECT_TRUE(PendingReset(dir.path()));
  EXPECT_TRUE(ReadJournal(dir.path()).empty());
}

}  // namespace
}  // namespace tavrel::worker
