#include "vision/gallery/blob_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testkit/tempdir.h"
#include "vision/gallery/errors.h"

namespace tavrel::gallery {
namespace {

class BlobDirTest : public ::testing::Test {
 protected:
  BlobDirTest() : blobs_(tmp_.path(), [this](std::string_view l) { lines_.emplace_back(l); }) {
    Sealer check;
    keys_ = Keyset::Derive(base::Bytes(32, 1), base::Bytes(32, 2), check);
  }
  const Sealer& sealer() { return keys_->blob(); }
  size_t Files() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp_.path())) ++n;
    return n;
  }

  testkit::TempDir tmp_;
  std::vector<std::string> lines_;
  BlobDir blobs_;
  std::unique_ptr<Keyset> keys_;
};

void ExpectError(auto&& f, const char* text) {
  try {
    f();
    ADD_FAILURE() << "no error, wanted " << text;
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), text);
  }
}

TEST_F(BlobDirTest, WritesSealedFilesThatOpenOnlyInTheirPlace) {
  base::Bytes data{1, 2, 3, 4};
  std::string name = blobs_.Write(sealer(), data, {"file", "smp_1", "original"});
  EXPECT_TRUE(IsBlobName(name));
  struct stat st {};
  ASSERT_EQ(::stat((tmp_.path() / name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<size_t>(st.st_size), data.size() + 28);
  EXPECT_EQ(blobs_.Read(sealer(), name, {"file", "smp_1", "original"}), data);
  ExpectError([&] { blobs_.Read(sealer(), name, {"file", "smp_2", "original"}); }, kErrDecrypt.text.data());
  ExpectError([&] { blobs_.Read(sealer(), name, {"file", "smp_1", "thumb"}); }, kErrDecrypt.text.data());
  EXPECT_EQ(Files(), 1u) << "no .tmp left";
}

TEST_F(BlobDirTest, RefusesMalformedNamesBeforeBuildingAPath) {
  std::string name = blobs_.Write(sealer(), base::Bytes{1}, {"x"});
  std::string upper = name;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  for (std::string bad : {name.substr(1), upper, std::string("../") + name.substr(3), name + "0", std::string()}) {
    ExpectError([&] { blobs_.Read(sealer(), bad, {"x"}); }, kErrNotFound.text.data());
    blobs_.Remove(bad);
  }
  EXPECT_EQ(Files(), 1u);
}

TEST_F(BlobDirTest, ReadFailuresAreReadErrorsOrDecrypt) {
  std::string missing(32, 'a');
  ExpectError([&] { blobs_.Read(sealer(), missing, {"x"}); }, "gallery: cannot read sample storage");
  // A link in the folder is not followed.
  std::string name = blobs_.Write(sealer(), base::Bytes{1}, {"x"});
  std::string link(32, 'b');
  std::filesystem::create_symlink(tmp_.path() / name, tmp_.path() / link);
  ExpectError([&] { blobs_.Read(sealer(), link, {"x"}); }, "gallery: cannot read sample storage");
  // Bigger than any sealed sample: refused before it is read.
  std::string big(32, 'c');
  std::filesystem::resize_file((std::ofstream(tmp_.path() / big), tmp_.path() / big), kMaxSampleBytes + 29);
  ExpectError([&] { blobs_.Read(sealer(), big, {"x"}); }, "gallery: cannot read sample storage");
  // Truncated.
  std::filesystem::resize_file(tmp_.path() / name, 20);
  ExpectError([&] { blobs_.Read(sealer(), name, {"x"}); }, kErrDecrypt.text.data());
}

TEST_F(BlobDirTest, WriteFailureLeavesNoFile) {
  BlobDir gone(tmp_.path() / "missing", nullptr);
  ExpectError([&] { gone.Write(sealer(), base::Bytes{1}, {"x"}); }, "gallery: cannot write sample storage");
}

TEST_F(BlobDirTest, RemoveIgnoresMissingFilesQuietly) {
  std::string name = blobs_.Write(sealer(), base::Bytes{1}, {"x"});
  blobs_.Remove(name);
  blobs_.Remove(name);
  EXPECT_EQ(Files(), 0u);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(BlobDirTest, SweepRemovesOrphansAndKeepsFoldersAndReferences) {
  std::string kept = blobs_.Write(sealer(), base::Bytes{1}, {"x"});
  std::ofstream(tmp_.path() / "stray.jpg") << "x";
  std::ofstream(tmp_.path() / (std::string(32, 'd') + ".tmp")) << "x";
  std::filesystem::create_directory(tmp_.path() / "sub");
  blobs_.Sweep({kept});
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / kept));
  EXPECT_TRUE(std::filesystem::exists(tmp_.path() / "sub"));
  EXPECT_EQ(Files(), 2u);
  EXPECT_EQ(lines_, std::vector<std::string>{"gallery: removed 2 orphaned sample files"});
  lines_.clear();
  blobs_.Sweep({kept});
  EXPECT_TRUE(lines_.empty());
}

}  // namespace
}  // namespace tavrel::gallery
