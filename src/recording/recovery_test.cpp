#include "recording/recovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "base/big_endian.h"
#include "recording/errors.h"
#include "recording/manager_testing.h"
#include "recording/segment_testing.h"
#include "recording/walk.h"
#include "store/cameras.h"

namespace tavrel::recording {
namespace {

using testing::MemoryFile;

constexpr int64_t kWall = 1'767'268'800'000;

using testing::Built;
Built BuildSegment(int fragments) { return testing::BuildSegment(fragments, kWall); }

uint64_t MovieDurationOf(const base::Bytes& file, const FileInfo& info) {
  const InitSegment init = BuildInitSegment(info.track, 0, info.created_ms);
  return base::Get64(&file[init.fields.movie[0]]);
}

TEST(PatchRecoveredTest, WritesTheSampleSumOrNothingOverAForeignHeader) {
  Built b = BuildSegment(3);
  MemoryFile f;
  f.bytes = b.bytes;
  FileInfo info = ReadMP4(f, f.bytes.size());
  ASSERT_TRUE(PatchRecovered(f, f, info));
  EXPECT_EQ(MovieDurationOf(f.bytes, info), 3 * b.ticks_per_fragment / 90);

  // A byte of the header that the index ignores (in mvhd's matrix) marks
  // it as not this hub's: nothing is patched.
  MemoryFile foreign;
  foreign.bytes = b.bytes;
  const size_t mvhd = std::search(foreign.bytes.begin(), foreign.bytes.end(), "mvhd", "mvhd" + 4) - foreign.bytes.begin();
  foreign.bytes[mvhd + 4 + 4 + 32 + 20] ^= 0x55;
  FileInfo finfo = ReadMP4(foreign, foreign.bytes.size());
  const base::Bytes before = foreign.bytes;
  EXPECT_FALSE(PatchRecovered(foreign, foreign, finfo));
  EXPECT_EQ(foreign.bytes, before);
}

TEST(RecoveredNameTest, Names) {
  EXPECT_EQ(RecoveredName("a/12-00-00.mp4.part", 0), "a/12-00-00.mp4");
  EXPECT_EQ(RecoveredName("a/12-00-00.mp4.part", 1), "a/12-00-00 (recovered).mp4");
  EXPECT_EQ(RecoveredName("a/12-00-00 SD.mp4.part", 1), "a/12-00-00 SD (recovered).mp4");
  EXPECT_EQ(RecoveredName("a/12-00-00.mp4.part", 2), "a/12-00-00 (recovered 2).mp4");
}

class RecoveryTest : public testing::ManagerFixture {
 protected:
  RecoveryTest() {
    store::SyncCameras(*store_, {store::Camera{.did = "cam1", .name = "Porch", .enabled = true}}, 10);
  }

  std::filesystem::path Write(const std::string& rel, const base::Bytes& bytes) {
    return testing::WriteFile(data() / rel, bytes);
  }

  std::vector<std::string> Files() {
    std::vector<std::string> out;
    if (!std::filesystem::exists(data() / "Recordings")) return out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(data() / "Recordings")) {
      if (!e.is_directory()) out.push_back(*RelPath(data(), e.path()));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(RecoveryTest, AnIncompleteLastFragmentIsCutOff) {
  Built b = BuildSegment(4);
  base::Bytes cut(b.bytes.begin(), b.bytes.begin() + (b.ends[2] + b.ends[3]) / 2);
  Write("Recordings/Porch/2026-01-01/12-00-00.mp4.part", cut);
  Manager m(MakeConfig());
  ASSERT_EQ(Files(), std::vector<std::string>{"Recordings/Porch/2026-01-01/12-00-00.mp4"});
  const auto path = data() / "Recordings/Porch/2026-01-01/12-00-00.mp4";
  EXPECT_EQ(std::filesystem::file_size(path), b.ends[2]);
  FileInfo info = ReadFile(path);
  EXPECT_FALSE(info.truncated);
  ASSERT_EQ(info.samples.size(), 30u);
  EXPECT_EQ(MovieDurationOf(testing::ReadAll(path), info), 3 * b.ticks_per_fragment / 90);
  auto rows = store::AllSegments(*store_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].did, "cam1");
  EXPECT_EQ(rows[0].quality, "hd");
  EXPECT_EQ(rows[0].start_ms, kWall);
  EXPECT_EQ(rows[0].end_ms, kWall + 2000 + 10 * 3000 / 90);
  EXPECT_EQ(rows[0].bytes, static_cast<int64_t>(b.ends[2]));
  EXPECT_EQ(rows[0].frames, 30);
}

TEST_F(RecoveryTest, ATakenNameGetsRecoveredAndSdStaysSd) {
  Built b = BuildSegment(2);
  const std::string day = "Recordings/Porch/2026-01-01/";
  Write(day + "12-00-00.mp4", b.bytes);  // a later run's segment, no row
  Write(day + "12-00-00.mp4.part", b.bytes);
  Write(day + "12-01-00 SD.mp4", b.bytes);
  Write(day + "12-01-00 SD.mp4.part", b.bytes);
  Write(day + "12-01-00 SD (recovered).mp4", b.bytes);
  Manager m(MakeConfig());
  EXPECT_EQ(Files(), (std::vector<std::string>{day + "12-00-00 (recovered).mp4", day + "12-00-00.mp4",
                                               day + "12-01-00 SD (recovered 2).mp4", day + "12-01-00 SD (recovered).mp4",
                                               day + "12-01-00 SD.mp4"}));
  std::map<std::string, std::string> quality;
  for (const auto& r : store::AllSegments(*store_)) quality[r.path] = r.quality;
  EXPECT_EQ(quality, (std::map<std::string, std::string>{{day + "12-00-00 (recovered).mp4", "hd"},
                                                         {day + "12-01-00 SD (recovered 2).mp4", "sd"}}));
}

TEST_F(RecoveryTest, WhatHoldsNoVideoGoesAndWhatCannotBeReadStays) {
  Built b = BuildSegment(2);
  const std::string day = "Recordings/Porch/2026-01-01/";
  Write(day + "01.mp4.part", {});
  Write(day + "02.mp4.part", base::Bytes(5000, 0x5a));
  Write(day + "03.mp4.part", base::Bytes(b.bytes.begin(), b.bytes.begin() + b.ends[0] - 1));  // no whole fragment
  // A pipe under a part name reads as an I/O failure, not as no video.
  ASSERT_EQ(::mkfifo((data() / day / "04.mp4.part").c_str(), 0600), 0);
  Manager m(MakeConfig());
  EXPECT_EQ(Files(), std::vector<std::string>{day + "04.mp4.part"});
  EXPECT_TRUE(store::AllSegments(*store_).empty());
}

TEST_F(RecoveryTest, LinksAndOtherDepthsAreLeftAlone) {
  Built b = BuildSegment(2);
  const auto outside = dir_ / "outside";
  std::filesystem::create_directories(outside / "2026-01-01");
  testing::WriteFile(outside / "2026-01-01/x.mp4.part", b.bytes);
  std::filesystem::create_directories(data() / "Recordings/Porch/2026-01-01");
  std::filesystem::create_directory_symlink(outside, data() / "Recordings/Link");
  std::filesystem::create_symlink(outside / "2026-01-01/x.mp4.part", data() / "Recordings/Porch/2026-01-01/y.mp4.part");
  Write("Recordings/Porch/z.mp4.part", b.bytes);  // one folder short of a segment
  Manager m(MakeConfig());
  EXPECT_TRUE(std::filesystem::exists(outside / "2026-01-01/x.mp4.part"));
  EXPECT_TRUE(std::filesystem::is_symlink(data() / "Recordings/Porch/2026-01-01/y.mp4.part"));
  // Salvaged, but not indexed: no camera owns a file at that depth.
  EXPECT_TRUE(std::filesystem::exists(data() / "Recordings/Porch/z.mp4"));
  EXPECT_TRUE(store::AllSegments(*store_).empty());
}

TEST_F(RecoveryTest, TheRingsOwnSegmentIsIndexedForItsCamera) {
  Built b = BuildSegment(3);
  Manager m(MakeConfig());
  // Written under a folder no camera's name gives: the camera comes from
  // the ring.
  const auto part = Write("Recordings/Old name/2026-01-01/12-00-00 SD.mp4.part",
                          base::Bytes(b.bytes.begin(), b.bytes.begin() + b.ends[1] + 7));
  m.RecoverPart(part, "cam9", "sd");
  auto rows = store::AllSegments(*store_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].did, "cam9");
  EXPECT_EQ(rows[0].quality, "sd");
  EXPECT_EQ(rows[0].path, "Recordings/Old name/2026-01-01/12-00-00 SD.mp4");
  EXPECT_EQ(rows[0].frames, 20);
  EXPECT_EQ(rows[0].bytes, static_cast<int64_t>(b.ends[1]));
}

TEST_F(RecoveryTest, SeededCutsKeepEveryWholeFragment) {
  Built b = BuildSegment(5);
  std::mt19937 rng(77);
  Manager m(MakeConfig());
  for (int round = 0; round < 40; ++round) {
    const size_t cut = rng() % (b.bytes.size() + 1);
    SCOPED_TRACE(cut);
    const std::string rel = "Recordings/Porch/2026-01-01/" + std::to_string(round) + ".mp4";
    m.RecoverPart(Write(rel + ".part", base::Bytes(b.bytes.begin(), b.bytes.begin() + cut)), "", "");
    EXPECT_FALSE(std::filesystem::exists(data() / (rel + ".part")));
    const size_t whole = std::upper_bound(b.ends.begin(), b.ends.end(), cut) - b.ends.begin();
    if (whole == 0) {
      EXPECT_FALSE(std::filesystem::exists(data() / rel));
      continue;
    }
    ASSERT_TRUE(std::filesystem::exists(data() / rel));
    EXPECT_EQ(std::filesystem::file_size(data() / rel), b.ends[whole - 1]);
    FileInfo info = ReadFile(data() / rel);
    EXPECT_EQ(info.samples.size(), whole * 10);
    EXPECT_EQ(MovieDurationOf(testing::ReadAll((data() / rel).string()), info), whole * b.ticks_per_fragment / 90);
  }
}

TEST_F(RecoveryTest, DidOfFolderNeedsExactlyOneOwner) {
  store::SyncCameras(*store_,
                     {store::Camera{.did = "cam1", .name = "Porch", .enabled = true},
                      store::Camera{.did = "cam2", .name = "Porch", .enabled = true},
                      store::Camera{.did = "cam3", .name = "Garden", .enabled = true}},
                     10);
  store::AddSegment(*store_, {.did = "cam7", .quality = "hd", .path = "Recordings/Shed/2026-01-01/a.mp4"});
  Manager m(MakeConfig());
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(m.DidOfFolder("Recordings/Garden/2026-01-01/12-00-00.mp4"), (P{"cam3", "hd"}));
  EXPECT_EQ(m.DidOfFolder("Recordings/Garden/2026-01-01/12-00-00 SD.mp4"), (P{"cam3", "sd"}));
  EXPECT_EQ(m.DidOfFolder("Recordings/Garden/2026-01-01/12-00-00 SD (recovered).mp4"), (P{"cam3", "sd"}));
  EXPECT_EQ(m.DidOfFolder("Recordings/Shed/2026-01-01/b.mp4"), (P{"cam7", "hd"}));  // by the rows
  EXPECT_EQ(m.DidOfFolder("Recordings/Porch/2026-01-01/b.mp4"), P{});              // two cameras
  EXPECT_EQ(m.DidOfFolder("Recordings/Garden/b.mp4"), P{});
  EXPECT_EQ(m.DidOfFolder("Recordings/Garden/x/2026-01-01/b.mp4"), P{});
  EXPECT_EQ(m.DidOfFolder("Events/Garden/2026-01-01/b.mp4"), P{});
}

}  // namespace
}  // namespace tavrel::recording
