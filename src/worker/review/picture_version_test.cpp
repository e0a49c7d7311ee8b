#include "worker/review/picture_version.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testkit/tempdir.h"

namespace tavrel::worker {
namespace {

namespace fs = std::filesystem;

void WriteAt(const fs::path& file, const std::string& bytes, int64_t mtime_s) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
  const timespec times[2] = {{mtime_s, 0}, {mtime_s, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

// Every stored path gives the path's own answer: the file's time for a
// file (through a link as stat goes), 0 for none and for every path the
// picture paths refuse, even where a file lies under that name.
TEST(PictureVersionsTest, EachPathGivesWhatThePathWalkGives) {
  testkit::TempDir dir;
  const fs::path data = dir / "data";
  WriteAt(data / "events/2023/11/14/evt_a.jpg", "a", 1'700'000'000);
  WriteAt(data / "other/evt_b.jpg", "b", 1'700'000'100);
  WriteAt(data / "events/evt_c", "c", 1'700'000'200);
  WriteAt(data / "events/x\\y.jpg", "d", 1'700'000'300);
  fs::create_symlink(data / "events/2023/11/14/evt_a.jpg", data / "events/link.jpg");
  const PictureVersions versions(data);
  struct Case {
    std::string snapshot;
    int64_t want_ns;
  };
  const std::vector<Case> cases = {
      {"events/2023/11/14/evt_a.jpg", 1'700'000'000'123'456'789},
      {"events/link.jpg", 1'700'000'000'123'456'789},
      {"events/2023/11/14/none.jpg", 0},
      {"events/none/evt_a.jpg", 0},
      {"other/evt_b.jpg", 0},
      {"events/../other/evt_b.jpg", 0},
      {(data / "events/2023/11/14/evt_a.jpg").string(), 0},
      {std::string("events/evt_c\0.jpg", 17), 0},
      {"events/x\\y.jpg", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(versions.MTimeNs(c.snapshot), c.want_ns) << c.snapshot;
    EXPECT_EQ(versions.MTimeNs(c.snapshot), PictureMTimeNs(data, c.snapshot)) << c.snapshot;
    EXPECT_EQ(versions.Version(c.snapshot), PictureVersion(data, c.snapshot)) << c.snapshot;
  }
}

// A snapshot written again (a new file renamed over the old one, as the
// hub writes them) or touched in place gives its new time; a removed one
// gives 0 again.
TEST(PictureVersionsTest, ARewrittenSnapshotChangesItsVersion) {
  testkit::TempDir dir;
  const std::string snapshot = "events/2023/11/14/evt_a.jpg";
  const PictureVersions versions(dir.path());
  WriteAt(dir / snapshot, "one", 1'700'000'000);
  EXPECT_EQ(versions.Version(snapshot), 1'700'000'000'123);
  WriteAt(dir / "events/2023/11/14/new.tmp", "two", 1'700'000'050);
  fs::rename(dir / "events/2023/11/14/new.tmp", dir / snapshot);
  EXPECT_EQ(versions.Version(snapshot), 1'700'000'050'123);
  WriteAt(dir / snapshot, "three", 1'700'000'060);
  EXPECT_EQ(versions.Version(snapshot), 1'700'000'060'123);
  fs::remove(dir / snapshot);
  EXPECT_EQ(versions.Version(snapshot), 0);
}

// A data folder made after the first look is found at the next one.
TEST(PictureVersionsTest, AFolderMadeLaterIsFound) {
  testkit::TempDir dir;
  const std::string snapshot = "events/evt_a.jpg";
  const PictureVersions versions(dir / "later");
  EXPECT_EQ(versions.Version(snapshot), 0);
  WriteAt(dir / "later" / snapshot, "a", 1'700'000'000);
  EXPECT_EQ(versions.Version(snapshot), 1'700'000'000'123);
}

}  // namespace
}  // namespace tavrel::worker
