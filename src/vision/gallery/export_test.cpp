#include "vision/gallery/export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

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

}  // namespace
}  // namespace tavrel::gallery
