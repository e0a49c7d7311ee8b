// A harvest of a real event clip (made by ffmpeg, a person box crossing
// the picture) read through the test kit's ffmpeg wrapper, which
// records each run's arguments: a second request with an unchanged
// signature is served from the store without running ffmpeg again. And
// harvests of such a clip through the real pose estimator (ONNX Runtime on
// the pose test graphs) with their skeleton frames and walks.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "store/training.h"
#include "testkit/process.h"
#include "testkit/scoped_env.h"
#include "vision/pose/estimator.h"
#include "vision/pose/pose_testing.h"
#include "vision/runtime/runtime_testing.h"
#include "worker/frames/clip_parts_testing.h"
#include "worker/frames/person_frame_testing.h"
#include "worker/harvest/harvester.h"
#include "worker/harvest/walks.h"
#include "worker/hub/task_group.h"
#include "worker/people/event_people.h"
#include "worker/people/view_service.h"

namespace tavrel::worker {
namespace {

constexpr const char* kClip = "Events/2026-01-01/10-00-00 Hall - person";

size_t Runs(const std::filesystem::path& log) {
  std::ifstream in(log);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) ++n;
  return n;
}

class HarvestPeerTest : public testing::ClipPartsFixture {
 protected:
  void SetUp() override {
    ClipPartsFixture::SetUp();
    std::filesystem::create_directories(File(kClip).parent_path());
    env_.Set("TAVREL_FFMPEG", TAVREL_TESTKIT_DIR "/ffmpeg_wrap.py");
    env_.Set("TAVREL_FFMPEG_WRAP", "");
    env_.Set("TAVREL_FFMPEG_WRAP_LOG", (dir_ / "args.log").string());
  }
  // A ms-long clip at 10 fps with the 120 x 420 picture of `person` (a
  // lavfi source of that size at 10 fps) overlaid at y 150, its left edge from x 100 on at speed
  // px/s, and the event's path of it from the row's start (t0_ + 1000) to
  // t0_ + path_to_ms. (The overlay, not drawbox: drawbox's t is its
  // thickness, not the time.)
  void Clip(int64_t ms, int speed, const std::string& person, int64_t path_to_ms) {
    auto argv = testkit::FfmpegLavfi(person + "[p];testsrc2=size=1280x720:rate=10[bg];" + "[bg][p]overlay=x='100+" +
                                         std::to_string(speed) + "*t':y=150",
                                     int(ms / 100));
    for (const char* a : {"-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p"}) argv.push_back(a);
    argv.push_back(File(kClip).string());
    ASSERT_EQ(testkit::Run(argv).exit_code, 0);
    Row(1, kClip, 1280, 720, ms);
    std::string points = "[";
    for (int64_t t = 0; t <= path_to_ms - 1000; t += 250) {
      const double x0 = BoxX(t + 1000, speed) / 1280;
      if (points.size() > 1) points += ",";
      points += "[" + std::to_string(t) + ",0,0," + std::to_string(x0) + ",0.2083," +
                std::to_string(x0 + 120.0 / 1280) + ",0.7917]";
    }
    store::PutTrackPath(*store_, {.event_id = testing::kClipEvent,
                                  .did = "cam1",
                                  .track_id = 0,
                                  .kind = "person_unknown",
                                  .person_id = "",
                                  .points = points + "]",
                                  .start_ms = t0_ + 1000,
                                  .updated_ms = t0_ + 1000});
  }
  // The box's left edge in pixels ms into the clip.
  static double BoxX(int64_t ms, int speed) { return 100 + speed * double(ms) / 1000; }
  Harvester Make(ViewService& views, std::function<PoseEstimate()> pose) {
    return Harvester(HarvesterOptions{
        .store = store_.get(),
        .clock = &clock_,
        .data_dir = data(),
        .views = &views,
        .start = [this](std::function<void(std::stop_token)> fn) { tasks_.Start(std::move(fn)); },
        .clip_parts = [this](std::string_view id) { return EventClipParts(*store_, manager_.get(), id); },
        .pose = std::move(pose),
        .gate_available = {},
        .face_gate = {},
        .degrade_level = {},
        .labels = {},
        .frame_pace = base::Millis(0),
        .walk_pace = base::Millis(0)});
  }
  std::vector<PersonTrack> People(const store::Event& e) {
    const PeopleContext c{.store = store_.get(), .data_dir = data(), .clock = &clock_, .person_name = {}};
    return EventPeople(c, e).people;
  }
  void TearDown() override {
    tasks_.Stop();
    tasks_.Join();
    ClipPartsFixture::TearDown();
  }

  testkit::ScopedEnv env_;
  TaskGroup tasks_;
};

TEST_F(HarvestPeerTest, AStoredHarvestWithTheSameSignatureRunsNoFFmpeg) {
  ASSERT_NO_FATAL_FAILURE(Clip(3000, 200, "color=c=black:size=120x420:rate=10", 3000));
  ViewService views(ViewServiceOptions{.store = store_.get(), .clock = &clock_, .gallery = {}});
  Harvester h = Make(
      views, [] { return PoseEstimate([](const img::RGB&, const img::Rect& b) { return testing::Figure(b, 0); }); });
  const store::Event e = store::GetEvent(*store_, testing::kClipEvent);
  const auto people = People(e);
  ASSERT_EQ(people.size(), 1u);
  ASSERT_FALSE(people[0].path.empty());

  auto job = h.StartHarvest(people, e);
  ASSERT_TRUE(job->Wait({}));
  const HarvestView& v = job->view();
  EXPECT_EQ(v.state, "ready");
  EXPECT_FALSE(v.partial);
  EXPECT_EQ(v.stats.decoded, 5);  // 2 s at 2.5 fps
  EXPECT_FALSE(v.tracks.empty());
  const size_t runs = Runs(dir_ / "args.log");
  EXPECT_GE(runs, 1u);
  EXPECT_EQ(store::HarvestOf(*store_, testing::kClipEvent).sig.size(), 24u);

  auto again = h.StartHarvest(people, e);
  EXPECT_TRUE(again->Done());
  EXPECT_EQ(Runs(dir_ / "args.log"), runs);
  EXPECT_EQ(again->view().tracks.size(), v.tracks.size());
}

// The real pose estimator on the pose test graphs over a real clip: 6 s of
// a test-pattern person crossing at 150 px/s, its path covering 1 s to
// 5.5 s. Each graph gives the same keypoints for every crop, so the frames
// show what the estimator made of exactly that crop.
class HarvestPosePeerTest : public HarvestPeerTest {
 protected:
  // One harvest with the estimator opened on the graph (a folder of the
  // test models; "" is the default one), as the store holds it after.
  void HarvestWith(const std::string& graph, HarvestView& stored) {
    TAVREL_REQUIRE_ORT(lib);
    auto& rt = vision::runtime::Load(lib);
    const auto dir = vision::runtime::testing::ModelDir(TAVREL_TESTKIT_DIR "/../vision/pose/testdata/make_models.py");
    est_ = vision::pose::New(rt, (dir / graph).string(), "", "cpu", "");
    ASSERT_NO_FATAL_FAILURE(Clip(6000, 150, "testsrc=size=120x420:rate=10", 5500));
    ViewService views(ViewServiceOptions{.store = store_.get(), .clock = &clock_, .gallery = {}});
    Harvester h = Make(views, [this] {
      return PoseEstimate([this](const img::RGB& pic, const img::Rect& b) { return est_->Estimate(pic, b); });
    });
    const store::Event e = store::GetEvent(*store_, testing::kClipEvent);
    people_ = People(e);
    ASSERT_EQ(people_.size(), 1u);
    auto job = h.StartHarvest(people_, e);
    ASSERT_TRUE(job->Wait({}));
    EXPECT_EQ(job->view().state, "ready");
    EXPECT_FALSE(job->view().partial);
    EXPECT_EQ(job->view().stats.decoded, 11);  // 1 s to 5 s at 2.5 fps
    const store::Harvest row = store::HarvestOf(*store_, testing::kClipEvent);
    EXPECT_EQ(row.sig.size(), 24u);
    stored = LoadHarvest(*store_, testing::kClipEvent, row);
  }

  // The frame's keypoints are the estimator's for its crop.
  void ExpectEstimated(const HarvestFrame& f) {
    ASSERT_EQ(f.m.kp.size(), 17u) << f.ts_ms - t0_;
    const img::Rect in_crop{f.m.box[0] - f.m.crop[0], f.m.box[1] - f.m.crop[1], f.m.box[2] - f.m.crop[0],
                            f.m.box[3] - f.m.crop[1]};
    const auto want = est_->Estimate(vision::pose::testing::Uniform(f.m.w, f.m.h, 128, 128, 128), in_crop);
    for (size_t k = 0; k < 17; ++k) {
      EXPECT_NEAR(f.m.kp[k].x, want[k].x, 1e-3) << k;
      EXPECT_NEAR(f.m.kp[k].y, want[k].y, 1e-3) << k;
      EXPECT_NEAR(f.m.kp[k].score, want[k].score, 1e-6) << k;
    }
  }

  std::unique_ptr<vision::pose::Estimator> est_;
  std::vector<PersonTrack> people_;
};

TEST_F(HarvestPosePeerTest, AnUprightFigureGivesSkeletonFramesAndAWalkFromTheClip) {
  // The upright test graph (hips over ankles under the shoulders; one wrist
  // above the head), the one whose figure can walk.
  HarvestView v;
  ASSERT_NO_FATAL_FAILURE(HarvestWith("raised_hand", v));
  const std::string& tid = people_[0].track_id;
  ASSERT_TRUE(v.tracks.contains(tid));
  const auto& frames = v.tracks.at(tid);
  ASSERT_FALSE(frames.empty());
  for (const auto& f : frames) {
    EXPECT_EQ(f.m.reason, "") << f.ts_ms - t0_;
    EXPECT_NE(std::find(f.m.has.begin(), f.m.has.end(), "skeleton"), f.m.has.end()) << f.ts_ms - t0_;
    EXPECT_TRUE(f.m.read.legs && f.m.read.upright) << f.m.read.why;
    ExpectEstimated(f);
  }

  ASSERT_EQ(v.walks.size(), 1u);
  ASSERT_TRUE(v.walks.contains(tid));
  const Walk& w = v.walks.at(tid);
  EXPECT_EQ(w.fps, 10);
  // The run of 1 s to 5 s is longer than 3 s: its middle 3 s, read at 10 fps.
  ASSERT_GE(w.frames.size(), kWalkMinFrames);
  EXPECT_GE(w.frames.front().ts_ms, t0_ + 1500);
  EXPECT_LE(w.frames.back().ts_ms, t0_ + 4500);
  EXPECT_GE(w.frames.back().ts_ms - w.frames.front().ts_ms, 2800);
  const auto& kp0 = w.frames.front().kp;
  ASSERT_EQ(kp0.size(), 17u);
  EXPECT_LT(kp0[9].y, kp0[0].y);  // the raised wrist, above the nose
  for (size_t i = 0; i < w.frames.size(); ++i) {
    const WalkFrame& f = w.frames[i];
    if (i > 0) {
      EXPECT_EQ(f.ts_ms - w.frames[i - 1].ts_ms, 100) << i;  // every clip frame of the span
    }
    EXPECT_NEAR(f.box.x0, BoxX(f.ts_ms - t0_, 150) / 1280, 0.002) << i;
    ASSERT_EQ(f.kp.size(), 17u);
    for (size_t k = 0; k < 17; ++k) {
      EXPECT_EQ(f.kp[k].x, kp0[k].x) << i << " " << k;  // the same figure in the same box
      EXPECT_EQ(f.kp[k].y, kp0[k].y) << i << " " << k;
      EXPECT_GT(f.kp[k].score, 0.5f) << i << " " << k;
    }
  }
}

TEST_F(HarvestPosePeerTest, TheDefaultGraphsBentFigureGivesKeypointsButNoWalk) {
  // Its keypoints run down a diagonal: the torso bends, so every frame is
  // "not_upright" and no run of upright frames can make a walk.
  HarvestView v;
  ASSERT_NO_FATAL_FAILURE(HarvestWith("", v));
  ASSERT_TRUE(v.tracks.contains(people_[0].track_id));
  const auto& frames = v.tracks.at(people_[0].track_id);
  ASSERT_FALSE(frames.empty());
  for (const auto& f : frames) {
    EXPECT_EQ(f.m.reason, "not_upright") << f.ts_ms - t0_;
    EXPECT_TRUE(f.m.read.legs);
    EXPECT_EQ(f.m.read.why, "bent_torso");
    ExpectEstimated(f);
  }
  EXPECT_EQ(v.stats.dropped.at("not_upright"), 11);
  EXPECT_TRUE(v.walks.empty());
}

}  // namespace
}  // namespace tavrel::worker
