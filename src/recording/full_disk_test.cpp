// A real full disk: Recordings on a 64 MiB tmpfs in a mount namespace of
// the test's own (the store outside it), free space read with statvfs, the
// floors scaled down to fit the volume.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "recording/manager.h"
#include "recording/ring_testing.h"
#include "store/recording.h"
#include "testkit/netns.h"
#include "testkit/tempdir.h"

namespace tavrel::recording {
namespace {

using std::chrono::milliseconds;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kNoon = 1767268800000;

int64_t FreeOf(const std::filesystem::path& dir) {
  struct statvfs st;
  if (::statvfs(dir.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

// Writes zeros until the volume refuses.
void Fill(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const std::vector<char> chunk(64 << 10);
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  ::close(fd);
}

// Runs fn on a thread of its own in a private mount namespace; the threads
// it starts share that namespace.
void InMountNamespace(const std::function<void()>& fn) {
  std::thread([&] {
    ASSERT_EQ(::unshare(CLONE_FS | CLONE_NEWNS), 0);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    fn();
  }).join();
}

TEST(FullDiskTest, TheRingFailsCleanlyPruningFreesRoomAndRecordingResumes) {
  if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for a mount namespace";
  testkit::TempDir dir;
  const auto data = dir / "data";
  const auto rec = data / "Recordings";
  std::filesystem::create_directories(rec);
  auto store = store::Store::Open(data);
  InMountNamespace([&] {
    ASSERT_EQ(::mount("tavrel-test", rec.c_str(), "tmpfs", 0, "size=64m,mode=0700"), 0);
    // Six old segments of 5 MiB, then nothing left free.
    std::vector<std::string> old;
    for (int i = 0; i < 6; ++i) {
      const std::string rel = "Recordings/cam1/2026-01-01/old" + std::to_string(i) + ".mp4";
      std::filesystem::create_directories((data / rel).parent_path());
      const std::string bytes(5 * kMiB, 'x');
      std::FILE* f = std::fopen((data / rel).c_str(), "w");
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
      const int64_t start = kNoon - (60 - i) * 60'000;
      store::AddSegment(*store, {0, "cam1", "hd", start, start + 60'000, 5 * kMiB, rel, "H264", 320, 240, 600});
      old.push_back(rel);
    }
    store::PutRecordingSettings(*store, {"cam1", "continuous", "hd", false});
    Fill(rec / "ballast");

    base::FakeClock clock(kNoon);
    testing::FakeCamera camera;
    testing::Frames frames(TAVREL_TESTDATA "/../../codec/testdata/");
    std::mutex mu;
    std::vector<store::SystemEvent> events;
    Config c;
    c.store = store.get();
    c.data_dir = data;
    c.source = camera.Hook();
    c.clock = &clock;
    c.mono = [&] { return milliseconds(clock.NowMs() - kNoon); };
    c.free_bytes = [&] { return FreeOf(rec); };
    c.system = [&](const store::SystemEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
    c.disk_floor_bytes = 24 * kMiB;
    c.hard_floor_bytes = 8 * kMiB;
    Manager m(std::move(c));
    m.Lock(old);  // read by someone: nothing is deletable for now
    m.Sync({"cam1"});
    ASSERT_TRUE(testing::WaitUntil([&] { return camera.Subscribers("hd") == 1; }));
    int frame = 0;
    auto play = [&](int n) {
      for (int end = frame + n; frame < end; ++frame) {
        clock.Set(kNoon + int64_t{frame} * 100);
        camera.Deliver("hd", frames.At(frame, 10, 10));
      }
    };

    // The full volume refuses the new segment: no row, the old ones whole.
    // The loop's prune finds nothing to delete: below the hard floor the
    // rings pause, and "storage.low" reports the volume's real free bytes.
    play(5);  // within the loop's first second: only the ring works
    ASSERT_TRUE(testing::WaitUntil([&] { return m.Load("cam1|hd")->backlog == 0; }));
    EXPECT_FALSE(m.Paused());
    EXPECT_EQ(store::AllSegments(*store).size(), 6u);
    play(25);
    ASSERT_TRUE(testing::WaitUntil([&] { return m.Paused() && m.Load("cam1|hd")->backlog == 0; }));
    EXPECT_EQ(store::AllSegments(*store).size(), 6u);
    for (const std::string& rel : old) EXPECT_EQ(std::filesystem::file_size(data / rel), static_cast<uintmax_t>(5 * kMiB));
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].kind, "storage.low");
      EXPECT_NEAR(std::stod(events[0].detail), static_cast<double>(FreeOf(rec)), 64 << 10);
      EXPECT_LT(std::stoll(events[0].detail), 8 * kMiB);
    }
    // Readable again, the oldest go until the floor is free; the ring
    // resumes with the next keyframe.
    m.Unlock(old);
    m.PruneRing();
    EXPECT_FALSE(m.Paused());
    EXPECT_GE(FreeOf(rec), 24 * kMiB);
    const auto left = store::AllSegments(*store);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].path, old.back());
    play(30);
    ASSERT_TRUE(testing::WaitUntil([&] { return m.Load("cam1|hd")->backlog == 0; }));
    m.Close();
    const auto after = store::AllSegments(*store);
    ASSERT_EQ(after.size(), 2u);
    const FileInfo written = ReadFile(data / after[1].path);
    EXPECT_GT(written.samples.size(), 10u);
    ::umount2(rec.c_str(), MNT_DETACH);
  });
}

}  // namespace
}  // namespace tavrel::recording
