// A harvest of a real event clip (made by ffmpeg, a dark person box
// crossing the picture) read through the test kit's ffmpeg wrapper, which
// records each run's arguments: a second request with an unchanged
// signature is served from the store without running ffmpeg again.
#include <gtest/gtest.h>

#include <fstream>

#include "store/training.h"
#include "testkit/process.h"
#include "testkit/scoped_env.h"
#include "worker/frames/clip_parts_testing.h"
#include "worker/frames/person_frame_testing.h"
#include "worker/harvest/harvester.h"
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
    auto argv = testkit::FfmpegLavfi(
        "testsrc2=size=1280x720:rate=10,drawbox=x='100+200*t':y=150:w=120:h=420:color=black:t=fill", 30);
    for (const char* a : {"-c:v", "libx264", "-g", "10", "-pix_fmt", "yuv420p"}) argv.push_back(a);
    argv.push_back(File(kClip).string());
    ASSERT_EQ(testkit::Run(argv).exit_code, 0);
    Row(1, kClip, 1280, 720, 3000);
    // The event's path over the clip: its row is t0_ + 1000 to t0_ + 3000.
    std::string points = "[";
    for (int64_t t = 0; t <= 2000; t += 250) {
      const double x0 = (100 + 200 * double(t + 1000) / 1000) / 1280;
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
    env_.Set("TAVREL_FFMPEG", TAVREL_TESTKIT_DIR "/ffmpeg_wrap.py");
    env_.Set("TAVREL_FFMPEG_WRAP", "");
    env_.Set("TAVREL_FFMPEG_WRAP_LOG", (dir_ / "args.log").string());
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
  ViewService views(ViewServiceOptions{.store = store_.get(), .clock = &clock_, .gallery = {}});
  Harvester h(HarvesterOptions{
      .store = store_.get(),
      .clock = &clock_,
      .data_dir = data(),
      .views = &views,
      .start = [this](std::function<void(std::stop_token)> fn) { tasks_.Start(std::move(fn)); },
      .clip_parts = [this](std::string_view id) { return EventClipParts(*store_, manager_.get(), id); },
      .pose = [] { return PoseEstimate([](const img::RGB&, const img::Rect& b) { return testing::Figure(b, 0); }); },
      .gate_available = {},
      .face_gate = {},
      .degrade_level = {},
      .labels = {},
      .frame_pace = base::Millis(0),
      .walk_pace = base::Millis(0)});
  const PeopleContext c{.store = store_.get(), .data_dir = data(), .clock = &clock_, .person_name = {}};
  const store::Event e = store::GetEvent(*store_, testing::kClipEvent);
  const auto people = EventPeople(c, e).people;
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

}  // namespace
}  // namespace tavrel::worker
