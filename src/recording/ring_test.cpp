#include "recording/ring.h"

#include <gtest/gtest.h>

#include "recording/manager.h"
#include "recording/ring_testing.h"
#include "store/store.h"
#include "testkit/tempdir.h"

namespace tavrel::recording {
namespace {

using std::chrono::milliseconds;

const std::string kCodecData = TAVREL_TESTDATA "/../../codec/testdata/";
// 2026-01-01 12:00:00 UTC
constexpr int64_t kNoon = 1767268800000;

using testing::WaitUntil;

class RingTest : public ::testing::Test {
 protected:
  RingTest() : store_(store::Store::Open(dir_ / "data")), clock_(kNoon) {}

  Manager& Start(std::vector<std::string> dids = {"cam1"}, std::function<std::string(std::string_view)> name = nullptr) {
    Config c;
    c.store = store_.get();
    c.data_dir = dir_ / "data";
    c.source = camera_.Hook();
    c.clock = &clock_;
    c.camera_name = std::move(name);
    c.mono = [this] { return milliseconds(clock_.NowMs() - kNoon); };  // no clock jumps here
    c.free_bytes = [this] { return free_bytes_.load(); };
    manager_ = std::make_unique<Manager>(std::move(c));
    for (const auto& did : dids) {
      store::PutRecordingSettings(*store_, {did, "continuous", quality_, false});
    }
    manager_->Sync(dids);
    EXPECT_TRUE(WaitUntil([&] { return camera_.Subscribers(quality_ == "sd" ? "sd" : "hd") == static_cast<int>(dids.size()); }));
    return *manager_;
  }

  // Delivers frames [from, to) at fps, each arriving at its own time after t0.
  void Play(int from, int to, int64_t t0, int fps = 10, int gop = 10, const std::string& q = "hd") {
    for (int i = from; i < to; ++i) {
      clock_.Set(t0 + int64_t{i} * 1000 / fps);
      camera_.Deliver(q, frames_.At(i, fps, gop));
    }
  }

  // Moves the clock by whole seconds, one at a time, each time after every
  // one of `sleepers` tasks on the clock (the manager's loop, each ring's
  // timer) went back to sleep: each then wakes once a second.
  void Seconds(int n, int sleepers) {
    clock_.WaitForSleepers(sleepers);
    int calls = clock_.SleepCalls();
    for (int i = 0; i < n; ++i) {
      clock_.Advance(milliseconds(1000));
      calls += sleepers;
      clock_.WaitForSleepCall(calls);
    }
  }

  std::vector<store::Segment> Finished() {
    manager_->Close();
    return store::AllSegments(*store_);
  }

  testkit::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  base::FakeClock clock_;
  testing::FakeCamera camera_;
  testing::Frames frames_{kCodecData};
  std::string quality_ = "hd";
  std::unique_ptr<Manager> manager_;
  std::atomic<int64_t> free_bytes_{-1};
};

TEST_F(RingTest, ASegmentStartsAtAKeyframeAndIsIndexedWhenFinished) {
  Start();
  const int64_t t0 = kNoon + 40000;
  Play(-3, 25, t0);  // three frames before the first keyframe are dropped
  auto rows = Finished();
  ASSERT_EQ(rows.size(), 1u);
  const store::Segment& s = rows[0];
  EXPECT_EQ(s.path, "Recordings/Camera cam1/2026-01-01/12-00-40.mp4");
  EXPECT_EQ(s.start_ms, t0);
  EXPECT_EQ(s.frames, 25);
  EXPECT_EQ(s.quality, "hd");
  EXPECT_EQ(s.codec, "H264");
  EXPECT_EQ(s.width, 320);
  EXPECT_EQ(s.end_ms, t0 + 2400 + 100);  // the last frame keeps the previous one's duration
  FileInfo info = ReadFile(dir_ / "data" / s.path);
  EXPECT_EQ(info.samples.size(), 25u);
  EXPECT_TRUE(info.samples[0].key);
  EXPECT_EQ(info.samples[0].wall_ms, t0);
  EXPECT_EQ(s.bytes, static_cast<int64_t>(std::filesystem::file_size(dir_ / "data" / s.path)));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "data" / (s.path + ".part")));
}

// A segment ends at the first keyframe at or after its cut time: the first
// whole minute after its start, or the next one when that is under 30 s away.
TEST_F(RingTest, SegmentsEndAtTheKeyframeAfterTheirCutTime) {
  struct Case {
    int64_t start_offset_ms;
    int64_t first_end_offset_ms;
  } cases[] = {{40000, 120000}, {10000, 60000}};
  for (const auto& c : cases) {
    Start();
    const int64_t t0 = kNoon + c.start_offset_ms;
    const int frames = static_cast<int>((c.first_end_offset_ms - c.start_offset_ms) / 100) + 20;
    Play(0, frames, t0);
    auto rows = Finished();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].start_ms, t0);
    EXPECT_EQ(rows[0].end_ms, kNoon + c.first_end_offset_ms);
    EXPECT_EQ(rows[1].start_ms, kNoon + c.first_end_offset_ms);
    for (auto& r : rows) store::DeleteSegment(*store_, r.id);
    std::filesystem::remove_all(dir_ / "data" / "Recordings");
  }
}

TEST_F(RingTest, AGapOrACodecChangeEndsTheSegment) {
  Start();
  const int64_t t0 = kNoon + 5000;
  Play(0, 15, t0);
  // 3.5 s of silence; the stream goes on in RTP time as well.
  Play(50, 65, t0 - 100, 10, 10);  // frame 50 arrives 3.5 s after frame 14
  auto rows = Finished();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].end_ms, t0 + 1400 + 100);  // the held frame lasts as the one before it
  EXPECT_EQ(rows[1].frames, 15);
}

TEST_F(RingTest, AnAlmostFullDiskLetsTheSegmentFinishAndOpensNoNew) {
  Start();
  const int64_t t0 = kNoon + 5000;
  Play(0, 15, t0);
  ASSERT_TRUE(WaitUntil([&] { return manager_->Load("cam1|hd")->backlog == 0; }));
  free_bytes_ = kGiB / 2;  // the loop's own prunes now see it too
  manager_->PruneRing();
  ASSERT_TRUE(manager_->Paused());
  Play(15, 25, t0);        // the open segment goes on
  Play(60, 90, t0 - 100);  // after a gap: no new segment
  // Frame 89 taken means keyframe 80 was handled (one writer, in order).
  ASSERT_TRUE(WaitUntil([&] { return manager_->Load("cam1|hd")->backlog == 0; }));
  free_bytes_ = 5 * kGiB;
  manager_->PruneRing();
  ASSERT_FALSE(manager_->Paused());
  Play(130, 145, t0 - 200);  // after another gap, recording resumes
  auto rows = Finished();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].frames, 25);
  EXPECT_EQ(rows[1].frames, 15);
}

TEST_F(RingTest, TwoSegmentsInOneSecondGetNumberedNames) {
  Start();
  const int64_t t0 = kNoon + 7000;
  Play(0, 3, t0);
  manager_->Restart("cam1");  // a new subscription ends the segment
  ASSERT_TRUE(WaitUntil([&] { return camera_.Subscribers("hd") == 1; }));
  Play(5, 8, t0 - 200, 10, 5);
  manager_->Restart("cam1");
  ASSERT_TRUE(WaitUntil([&] { return camera_.Subscribers("hd") == 1; }));
  Play(10, 13, t0 - 400, 10, 5);
  auto rows = Finished();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].path, "Recordings/Camera cam1/2026-01-01/12-00-07.mp4");
  EXPECT_EQ(rows[1].path, "Recordings/Camera cam1/2026-01-01/12-00-07 (2).mp4");
  EXPECT_EQ(rows[2].path, "Recordings/Camera cam1/2026-01-01/12-00-07 (3).mp4");
}

TEST_F(RingTest, TwoCamerasOfOneNameNeverShareAFolder) {
  auto porch = [](std::string_view) { return std::string("Porch"); };
  Start({"cam1", "rtsp:cam2"}, porch);
  const int64_t t0 = kNoon + 3000;
  Play(0, 5, t0);  // both cameras get the same frames
  auto rows = Finished();
  ASSERT_EQ(rows.size(), 2u);
  std::map<std::string, std::string> folder_of;  // camera -> folder
  for (const auto& r : rows) folder_of[r.did] = r.path.substr(0, r.path.find('/', 11));
  // Whichever opened first has the plain name.
  EXPECT_TRUE(folder_of["cam1"] == "Recordings/Porch (cam1)" || folder_of["rtsp:cam2"] == "Recordings/Porch (rtsp@cam2)");
  EXPECT_NE(folder_of["cam1"], folder_of["rtsp:cam2"]);
  // After a restart each folder keeps its camera, whoever records first.
  for (const std::string did : {"rtsp:cam2", "cam1"}) {
    Start({did}, porch);
    Play(10, 15, t0 + 60000);
    rows = Finished();
    EXPECT_TRUE(rows.back().path.starts_with(folder_of[did] + "/")) << rows.back().path;
  }
}

// With the writer stalled the queue fills; dropped frames make the writer
// wait for the next keyframe, so no segment holds a broken group of pictures.
TEST_F(RingTest, AFullQueueDropsToTheNextKeyframe) {
  std::mutex gate;
  gate.lock();
  std::atomic<bool> stalled = false;
  Start({"cam1"}, [&](std::string_view) {
    stalled = true;
    std::lock_guard wait(gate);  // the first segment opens only when the test lets it
    return std::string("Porch");
  });
  const int64_t t0 = kNoon + 1000;
  clock_.Set(t0);
  camera_.Deliver("hd", frames_.At(0, 10, 30));
  ASSERT_TRUE(WaitUntil([&] { return stalled.load(); }));
  Play(1, 1100, t0, 10, 30);  // the queue fills; the rest is dropped
  const uint64_t drops = manager_->Load("cam1|hd")->drops;
  EXPECT_EQ(drops, 1100u - 1 - 1024);  // frame 0 is with the writer, 1024 wait
  gate.unlock();
  ASSERT_TRUE(WaitUntil([&] { return manager_->Load("cam1|hd")->backlog == 0; }));
  Play(1100, 1150, t0, 10, 30);  // frames up to 1109 follow a drop: discarded; 1110 is a keyframe
  auto rows = Finished();
  ASSERT_EQ(rows.size(), 3u);  // the first cut falls at 12:01:00
  EXPECT_EQ(rows[0].frames + rows[1].frames, static_cast<int64_t>(1100 - drops));
  EXPECT_EQ(rows[2].frames, 40);
  EXPECT_EQ(rows[2].start_ms, t0 + 111000);
}

TEST_F(RingTest, AnHdRingFallsBackToSdAndReturnsWhenAProbeSeesHd) {
  Start();
  Seconds(36, 2);  // HD stays silent past 30 s after the subscription
  ASSERT_TRUE(WaitUntil([&] { return camera_.Subscribers("sd") == 1; }));
  EXPECT_EQ(camera_.Subscribers("hd"), 0);
  // SD frames, all arriving now (the clock does not move while they come).
  for (int i = 0; i < 20; ++i) camera_.Deliver("sd", frames_.At(i, 10, 10));
  Seconds(606, 2);  // a probe of HD, more than 600 s after the fallback
  ASSERT_TRUE(WaitUntil([&] { return camera_.Subscribers("hd") == 1; }));
  EXPECT_EQ(camera_.Subscribers("sd"), 1);
  camera_.Deliver("hd", frames_.At(0, 10, 10));
  Seconds(5, 2);
  ASSERT_TRUE(WaitUntil([&] { return camera_.Subscribers("sd") == 0; }));
  EXPECT_EQ(camera_.Subscribers("hd"), 1);
  auto rows = Finished();
  ASSERT_GE(rows.size(), 1u);
  EXPECT_EQ(rows[0].quality, "sd");
  EXPECT_TRUE(rows[0].path.ends_with(" SD.mp4")) << rows[0].path;
}

TEST_F(RingTest, AnHdRingOfACameraWithAnSdRingOnlyRenews) {
  quality_ = "sd+hd_events";
  Start();
  ASSERT_TRUE(WaitUntil([&] { return camera_.Subscribers("sd") == 1; }));
  Seconds(70, 3);
  EXPECT_EQ(camera_.Subscribers("sd"), 1);  // the SD ring's own
  EXPECT_GE(camera_.Dials("hd"), 2);        // renewed after 30 s of silence
  EXPECT_EQ(camera_.Dials("sd"), camera_.Dials("hd"));  // the SD ring renews the same way; HD never falls back
}

}  // namespace
}  // namespace tavrel::recording
