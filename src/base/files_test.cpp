#include "base/files.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "testkit/tempdir.h"

namespace tavrel::base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }

  testkit::TempDir tmp_;
  const fs::path& dir_ = tmp_.path();
};

TEST_F(FilesTest, OwnerOnlyModes) {
  fs::path nested = dir_ / "a" / "b";
  MakeOwnerOnlyDir(nested);
  EXPECT_EQ(Mode(nested), 0700u);
  ::chmod(nested.c_str(), 0755);
  MakeOwnerOnlyDir(nested);  // an existing directory is narrowed
  EXPECT_EQ(Mode(nested), 0700u);

  WriteFileAtomic(nested / "k", "secret");
  EXPECT_EQ(Mode(nested / "k"), 0600u);
}

TEST_F(FilesTest, AtomicWriteReplacesAndSurvivesLeftovers) {
  fs::path target = dir_ / "identity.json";
  WriteFileAtomic(target, "old");

  // A crash left a half-written .tmp behind.
  { std::ofstream(target.string() + ".tmp") << "half-written garbage that is longer"; }
  WriteFileAtomic(target, "new");
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_FALSE(fs::exists(target.string() + ".tmp"));

  // A leftover .tmp that is a link must not be written through.
  fs::path victim = dir_ / "victim";
  { std::ofstream(victim) << "untouched"; }
  fs::create_symlink(victim, target.string() + ".tmp");
  WriteFileAtomic(target, "newer");
  EXPECT_EQ(ReadFile(target), "newer");
  EXPECT_EQ(ReadFile(victim), "untouched");
}

TEST_F(FilesTest, CreateIsExclusiveUnderRaces) {
  fs::path target = dir_ / "key";
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      if (CreateFileAtomic(target, "writer-" + std::to_string(i))) ++created;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(ReadFile(target)->rfind("writer-", 0), 0u);
  EXPECT_FALSE(CreateFileAtomic(target, "again"));
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().filename(), "key");
}

TEST_F(FilesTest, ReadMissingIsAbsentNotAnError) {
  EXPECT_FALSE(ReadFile(dir_ / "none").has_value());
  EXPECT_THROW(ReadFile(dir_), Error);  // a directory cannot be read as a file
  EXPECT_THROW(WriteFileAtomic(dir_ / "no-such-dir" / "f", "x"), Error);
}

TEST_F(FilesTest, JoinInsideRefusesEscapes) {
  EXPECT_EQ(JoinInside(dir_, "clip.mp4"), dir_ / "clip.mp4");
  EXPECT_EQ(JoinInside(dir_, "..hidden"), dir_ / "..hidden");
  for (std::string_view bad : std::initializer_list<std::string_view>{"", ".", "..", "../x", "a/b", "/etc/passwd", "a\\b", std::string_view("a\0b", 3)}) {
    EXPECT_THROW(JoinInside(dir_, bad), Error) << bad;
  }
}

// Racing writers of one path with unique temporaries: every one succeeds,
// readers only ever see a whole file, and no temporary is left behind.
TEST_F(FilesTest, UniqueTempWritersRaceWithoutTornFiles) {
  const fs::path target = dir_ / "thumb.jpg";
  const struct timespec when = {1'700'000'000, 123'456'789};
  std::atomic<bool> torn{false};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      auto got = ReadFile(target);
      if (got && got->size() != 100'000) torn = true;
    }
  });
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) {
        WriteFileAtomic(target, std::string(100'000, char('a' + i)), {.unique_temp = true, .mtime = when});
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_FALSE(torn);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, when.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, when.tv_nsec);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, ReadInsideReadsOnlyPlainFilesUnderTheFolder) {
  const fs::path dir = tmp_ / "data";
  fs::create_directories(dir / "a");
  fs::create_directories(tmp_ / "outside");
  std::ofstream(dir / "a" / "x.jpg") << "jpeg";
  std::ofstream(tmp_ / "outside" / "y.jpg") << "secret";
  std::ofstream(dir / "a" / "big.jpg") << std::string(11, 'b');
  fs::create_directory_symlink(tmp_ / "outside", dir / "link");
  fs::create_symlink(tmp_ / "outside" / "y.jpg", dir / "a" / "y.jpg");
  ::mkfifo((dir / "a" / "fifo").c_str(), 0600);
  struct Case {
    std::string rel;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{"a/x.jpg", "jpeg"},
                                         {"a//x.jpg", std::nullopt},
                                         {"./a/x.jpg", std::nullopt},
                                         {"a/../a/x.jpg", std::nullopt},
                                         {(dir / "a/x.jpg").string(), std::nullopt},
                                         {"link/y.jpg", std::nullopt},
                                         {"a/y.jpg", std::nullopt},
                                         {"a", std::nullopt},
                                         {"a/fifo", std::nullopt},
                                         {"a/big.jpg", std::nullopt},
                                         {"a/missing.jpg", std::nullopt},
                                         {"", std::nullopt}}) {
    EXPECT_EQ(ReadInside(dir, c.rel, 10), c.want) << c.rel;
  }
}

}  // namespace
}  // namespace tavrel::base
