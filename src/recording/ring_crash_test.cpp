// Crash safety of the ring: a child process records into a data directory
// with a real store and is killed at seeded random moments, and a manager
// then starts on what it left. After every restart the database is sound,
// no .part is left, every file has a row naming a complete file with its
// row's frames, ffprobe decodes it with the duration of its samples, and
// the segments of earlier runs are unchanged to the byte.
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "recording/manager.h"
#include "recording/ring_testing.h"
#include "recording/walk.h"
#include "store/store.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace tavrel::recording {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kChildFlag = "--recording-crash-child";

// The child: records an endless camera at 25 fps into argv's directory,
// faster than real time, starting at argv's minute.
[[noreturn]] void RecordForever(const std::filesystem::path& dir, int64_t start_ms) {
  auto store = store::Store::Open(dir);
  base::FakeClock clock(start_ms);
  testing::FakeCamera camera;
  Config c;
  c.store = store.get();
  c.data_dir = dir;
  c.source = camera.Hook();
  c.clock = &clock;
  c.mono = [&] { return milliseconds(clock.NowMs() - start_ms); };
  Manager m(std::move(c));
  store::PutRecordingSettings(*store, {"cam1", "continuous", "hd", false});
  m.Sync({"cam1"});
  testing::WaitUntil([&] { return camera.Subscribers("hd") == 1; });
  testing::Frames frames(TAVREL_TESTDATA "/../../codec/testdata/");
  for (int i = 0;; ++i) {
    clock.Set(start_ms + int64_t{i} * 40);
    camera.Deliver("hd", frames.At(i, 25, 25));
    if (i % 200 == 199) testing::WaitUntil([&] { return m.Load("cam1|hd")->backlog == 0; });
  }
}

// Runs the child when this binary was started as one.
[[maybe_unused]] const bool kIsChild = [] {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
  if (args.size() == 4 && args[1] == kChildFlag) RecordForever(args[2], std::stoll(args[3]));
  return false;
}();

std::string Contents(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ffprobe reads the whole file with its samples' duration; ffmpeg decodes it.
void ExpectPlayable(const std::filesystem::path& path, const FileInfo& info) {
  uint64_t ticks = 0;
  for (const SampleRef& s : info.samples) ticks += s.dur;
  testkit::Result probe =
      testkit::Run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path.string()});
  ASSERT_EQ(probe.exit_code, 0) << probe.err;
  EXPECT_NEAR(std::stod(probe.out), ticks / 90000.0, 0.0015) << path;
  testkit::Result decode = testkit::Run({"ffmpeg", "-v", "error", "-xerror", "-i", path.string(), "-f", "null", "-"});
  EXPECT_EQ(decode.exit_code, 0) << decode.err;
}

TEST(RingCrashTest, KillsLeaveASoundRing) {
  testkit::TempDir dir;
  const auto data = dir / "data";
  store::Store::Open(data);  // made once, as the hub makes it
  std::mt19937 rng(4242);
  std::map<std::string, std::string> earlier;  // path -> bytes of finished segments
  int total_recovered = 0;
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE(run);
    {
      const int64_t start = 1767268800000 + int64_t{run} * 3600000;  // a new hour each run
      testkit::Child child({"/proc/self/exe", std::string(kChildFlag), data.string(), std::to_string(start)});
      // Let this run finish at least one segment however loaded the machine
      // is, then kill it at a random moment.
      auto rows = [&] { return store::AllSegments(*store::Store::Open(data)).size(); };
      const size_t before = rows();
      EXPECT_TRUE(testing::WaitUntil([&] { return rows() > before; }));
      std::this_thread::sleep_for(milliseconds(rng() % 1500));
      child.Kill();
    }
    testkit::Result check = testkit::Run({"sqlite3", (data / "tavrel.db").string(), "PRAGMA integrity_check"});
    EXPECT_EQ(check.out, "ok\n") << check.err;
    auto store = store::Store::Open(data);
    std::set<std::string> before;  // rows the child wrote itself
    for (const store::Segment& row : store::AllSegments(*store)) before.insert(row.path);
    {
      testing::FakeCamera camera;
      Config c;
      c.store = store.get();
      c.data_dir = data;
      c.source = camera.Hook();
      Manager restarted(std::move(c));
      // What the hub's first wake does: a segment renamed just before the
      // kill, whose row never came, is indexed from its folder.
      restarted.Reconcile();
    }
    std::set<std::string> named;
    int recovered = 0;
    for (const store::Segment& row : store::AllSegments(*store)) {
      EXPECT_FALSE(row.path.ends_with(".part")) << row.path;
      const auto path = data / row.path;
      ASSERT_TRUE(std::filesystem::exists(path)) << row.path;
      FileInfo info = ReadFile(path);
      EXPECT_FALSE(info.truncated) << row.path;
      EXPECT_EQ(static_cast<int64_t>(info.samples.size()), row.frames) << row.path;
      EXPECT_EQ(row.bytes, static_cast<int64_t>(std::filesystem::file_size(path))) << row.path;
      if (earlier.contains(row.path)) {
        EXPECT_TRUE(earlier[row.path] == Contents(path)) << row.path << " changed";
      } else if (!before.contains(row.path)) {
        ExpectPlayable(path, info);  // salvaged at the restart
        ++recovered;
      }
      earlier[row.path] = Contents(path);
      named.insert(row.path);
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(data / "Recordings")) {
      if (e.is_regular_file()) {
        EXPECT_TRUE(named.contains(*RelPath(data, e.path()))) << e.path();
      }
    }
    EXPECT_GE(named.size(), static_cast<size_t>(run + 1));  // the child records for real between kills
    EXPECT_LE(recovered, 1);
    total_recovered += recovered;
  }
  EXPECT_GE(total_recovered, 1);  // kills land inside segments
}

}  // namespace
}  // namespace tavrel::recording
