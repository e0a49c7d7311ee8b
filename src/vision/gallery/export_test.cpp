#include "vision/gallery/export.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/ids.h"
#include "vision/gallery/gallery_testing.h"
#include "vision/gallery/labels.h"

namespace tavrel::gallery {
namespace {

TEST(ExportTest, FileExtSniffsTheContent) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes, want;
  };
  const Case cases[] = {
      {"\xFF\xD8\xFF\xE0rest", ".jpg"},
      {"\xFF\xD8\xFF", ".jpg"},
      {"\x89PNG\r\n\x1A\n", ".png"},
      {"\0\0\0\x18"
       "ftypisom\0\0\0\0"s,
       ".mp4"},
      {"\0\0\0\x14"
       "ftypqt  \0\0\0\0"s,
       ".mov"},
      {"\0\0\0\x18"
       "ftypmif1"s,
       ".heic"},
      {"\0\0\0\x18"
       "ftypheic"s,
       ".heic"},
      {"\0\0\0\x18"
       "ftypmsf1"s,
       ".heic"},
      {"\0\0\0\x18"
       "ftypisoX"s.substr(0, 11),
       ".bin"},
      {"hello world", ".bin"},
      {"\xFF\xD8", ".bin"},
      {"", ".bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(FileExt(c.bytes), c.want) << c.bytes.size();
}

class ExportStoreTest : public ::testing::Test, public GalleryTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(tmp_);
    store_ = OpenStore();
  }
  bool TmpEmpty() const { return std::filesystem::is_empty(tmp_); }

  std::filesystem::path tmp_ = dir().parent_path() / "tmp";
  std::unique_ptr<Store> store_;
};

TEST_F(ExportStoreTest, TheArchiveIsAnUnlinkedOwnerOnlyFile) {
  const std::string p = store_->CreatePerson("Ann", true).id;
  store_->AddSample(p, "face", base::Bytes{0xFF, 0xD8, 0xFF, 1, 2, 3}, "phone", "");
  const ExportFile f = store_->Export(p, tmp_);
  struct stat st {};
  ASSERT_EQ(::fstat(f.fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u);
  EXPECT_EQ(st.st_size, f.size());
  EXPECT_GT(f.size(), 0);
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(ExportStoreTest, FailuresWriteNothingAndLeaveNoFile) {
  EXPECT_EQ(ErrorText([&] { store_->Export("per_0000000000000000", tmp_); }), "gallery: not found");
  EXPECT_TRUE(TmpEmpty());
  const std::string p = store_->CreatePerson("Ann", true).id;
  const Sample s = store_->AddSample(p, "face", base::Bytes{0xFF, 0xD8, 0xFF, 1, 2, 3}, "phone", "");
  // A sample file that no longer opens: the read failure comes out as it is.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir() / "blobs")) {
    if (e.is_regular_file())
      std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << "garbage that is long enough";
  }
  const std::string err = ErrorText([&] { store_->Export(p, tmp_); });
  EXPECT_EQ(err, ErrorText([&] { store_->Original(s.id); }));
  EXPECT_NE(err, "gallery: export failed");
  EXPECT_TRUE(TmpEmpty());
  EXPECT_EQ(ErrorText([&] { store_->Export(p, tmp_ / "missing"); }), "gallery: export failed");
}

TEST_F(ExportStoreTest, OnlySampleIdsOfTheRightFormBecomeEntryNames) {
  const std::string p = store_->CreatePerson("Ann", true).id;
  const Sample s = store_->AddSample(p, "face", base::Bytes{0xFF, 0xD8, 0xFF, 1, 2, 3}, "phone", "");
  // A row whose id would climb out of "samples/" (written behind the API's back).
  store_->Update([&](Wtx& tx) { tx.Exec("UPDATE samples SET id = '../../etc/x' WHERE id = ?", s.id); });
  EXPECT_EQ(ErrorText([&] { store_->Export(p, tmp_); }), "gallery: export failed");
  EXPECT_TRUE(TmpEmpty());
}

// Not a name under the temporary directory at any moment: a hub killed
// mid-export leaves no archive of pictures in the clear behind.
TEST_F(ExportStoreTest, AnExportNeverNamesAFile) {
  const std::string p = store_->CreatePerson("Ann", true).id;
  for (int i = 0; i < 3; ++i) store_->AddSample(p, "face", base::RandomBytes(200'000), "phone", "");
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, tmp_.c_str(), IN_CREATE | IN_MOVED_TO), 0);
  const ExportFile f = store_->Export(p, tmp_);
  EXPECT_GT(f.size(), 600'000);
  char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "a file was named during the export";
  ::close(watch);
}

TEST_F(ExportStoreTest, TheSweepRemovesWhatAnEarlierCrashLeft) {
  std::filesystem::create_directories(tmp_ / "tavrel-export-a1b2c3");
  std::ofstream(tmp_ / "tavrel-export-a1b2c3" / "export.zip.Xy12") << "PK partial";
  std::ofstream(tmp_ / "tavrel-export-d4e5f6") << "";
  std::ofstream(tmp_ / "kept.txt") << "mine";
  SweepExports(tmp_);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp_)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"kept.txt"});
  SweepExports(tmp_ / "missing");  // nothing to sweep is no failure
}

}  // namespace
}  // namespace tavrel::gallery
