#include "logfile/writer.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/tempdir.h"

namespace tavrel::logfile {
namespace {

namespace fs = std::filesystem;

class WriterTest : public ::testing::Test {
 protected:
  std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path Old(int n) { return path_.string() + "." + std::to_string(n); }
  void Put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  testkit::TempDir tmp_;
  const fs::path& dir_ = tmp_.path();
  const fs::path path_ = dir_ / "logs" / "tavrel.log";
};

TEST_F(WriterTest, CreatesOwnerOnlyDirectoryAndFile) {
  auto w = Writer::Open(path_, 100, 4);
  struct stat st {};
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WriterTest, RotatesAtTheLimitAndWritesOversizedRecordsWhole) {
  auto w = Writer::Open(path_, 100, 4);
  std::string a(60, 'a'), b(50, 'b'), big(150, 'c');
  EXPECT_EQ(w.Write(a).written, 60u);
  EXPECT_EQ(w.Write(b).written, 50u);
  EXPECT_EQ(Read(Old(1)), a);
  EXPECT_EQ(Read(path_), b);
  // An oversized record rotates first (the file is not empty), then lands whole.
  auto r = w.Write(big);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.written, 150u);
  EXPECT_EQ(Read(path_), big);
  EXPECT_EQ(Read(Old(1)), b);
  EXPECT_EQ(Read(Old(2)), a);
}

TEST_F(WriterTest, OversizedRecordIntoEmptyFileIsWrittenWithoutRotation) {
  auto w = Writer::Open(path_, 100, 4);
  EXPECT_EQ(w.Write(std::string(150, 'x')).written, 150u);
  EXPECT_FALSE(fs::exists(Old(1)));
}

TEST_F(WriterTest, AppendsToAnExistingFileAndCountsItsSize) {
  fs::create_directories(path_.parent_path());
  Put(path_, std::string(90, 'o'));
  auto w = Writer::Open(path_, 100, 4);
  w.Write("0123456789");  // exactly at the limit: no rotation
  EXPECT_EQ(Read(path_).size(), 100u);
  EXPECT_FALSE(fs::exists(Old(1)));
  w.Write("x");  // would pass the limit
  EXPECT_EQ(Read(Old(1)).size(), 100u);
  EXPECT_EQ(Read(path_), "x");
}

TEST_F(WriterTest, ShiftsOldFilesAndDropsTheOldest) {
  fs::create_directories(path_.parent_path());
  for (int n = 1; n <= 4; ++n) Put(Old(n), "old" + std::to_string(n));
  Put(path_, std::string(100, 'l'));
  auto w = Writer::Open(path_, 100, 4);
  w.Write("new");
  EXPECT_EQ(Read(path_), "new");
  EXPECT_EQ(Read(Old(1)), std::string(100, 'l'));
  EXPECT_EQ(Read(Old(2)), "old1");
  EXPECT_EQ(Read(Old(3)), "old2");
  EXPECT_EQ(Read(Old(4)), "old3");
  EXPECT_FALSE(fs::exists(Old(5)));
}

TEST_F(WriterTest, MissingOldNumbersDoNotStopRotation) {
  fs::create_directories(path_.parent_path());
  Put(Old(2), "two");
  Put(path_, std::string(100, 'l'));
  auto w = Writer::Open(path_, 100, 4);
  EXPECT_FALSE(w.Write("new").error);
  EXPECT_EQ(Read(Old(1)), std::string(100, 'l'));
  EXPECT_EQ(Read(Old(3)), "two");
  EXPECT_FALSE(fs::exists(Old(2)));
}

TEST_F(WriterTest, KeepZeroStartsAfresh) {
  auto w = Writer::Open(path_, 10, 0);
  w.Write("0123456789");
  w.Write("next");
  EXPECT_EQ(Read(path_), "next");
  EXPECT_FALSE(fs::exists(Old(1)));
}

TEST_F(WriterTest, DefaultsForOutOfRangeSettings) {
  fs::create_directories(path_.parent_path());
  Put(path_, std::string(9 * 1024 * 1024, 'n'));
  auto w = Writer::Open(path_, 0, -1);  // 10 MiB, four old files
  w.Write(std::string(1024 * 1024, 'm'));
  EXPECT_FALSE(fs::exists(Old(1)));
  w.Write("over");
  EXPECT_TRUE(fs::exists(Old(1)));
  EXPECT_EQ(fs::file_size(Old(1)), 10u * 1024 * 1024);
}

TEST_F(WriterTest, CloseTwiceThenWriteReopensAndAppends) {
  auto w = Writer::Open(path_, 100, 4);
  w.Write("a");
  EXPECT_FALSE(w.Close());
  EXPECT_FALSE(w.Close());
  EXPECT_FALSE(w.Write("b").error);
  EXPECT_EQ(Read(path_), "ab");
}

TEST_F(WriterTest, ConcurrentWritersKeepWholeLines) {
  auto w = Writer::Open(path_, 4096, 3);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&w, t] {
      std::string line = "writer " + std::to_string(t) + " " + std::string(40 + t, 'z') + "\n";
      for (int i = 0; i < 200; ++i) w.Write(line);
    });
  }
  for (auto& t : threads) t.join();
  size_t lines = 0;
  for (const fs::path& p : {path_, fs::path(Old(1)), fs::path(Old(2)), fs::path(Old(3))}) {
    std::string text = Read(p);
    EXPECT_LE(text.size(), 4096u);
    EXPECT_EQ(text.empty() ? '\n' : text.back(), '\n');
    std::istringstream in(text);
    for (std::string line; std::getline(in, line); ++lines) {
      ASSERT_EQ(line.rfind("writer ", 0), 0u) << line;
      int t = line[7] - '0';
      EXPECT_EQ(line.size(), 9 + 40u + t) << line;
    }
  }
  EXPECT_GT(lines, 0u);  // the newest files hold whole lines only
}

TEST_F(WriterTest, OpenFailsClearly) {
  fs::create_directories(dir_);
  Put(dir_ / "file", "x");
  EXPECT_THROW(Writer::Open(dir_ / "file" / "tavrel.log", 100, 4), std::exception);
}

}  // namespace
}  // namespace tavrel::logfile
