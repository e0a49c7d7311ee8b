// The worker records a real RTSP camera (gst-rtsp-server in a network
// namespace of its own) into its ring and cuts an event's clip from it; the
// real ffmpeg decodes the clip and finds the ring's frames in it.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "provider/rtsp/test_peer.h"
#include "recording/fd_file.h"
#include "recording/manager.h"
#include "recording/mp4_reader.h"
#include "store/events.h"
#include "store/recording.h"
#include "testkit/process.h"
#include "worker/hub/api_testing.h"
#include "worker/recognition/recognition.h"
#include "worker/recorder/recorder.h"
#include "worker/recorder/recording_tee.h"

namespace tavrel::worker {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int kNet = 83;
const std::string kCam = "10.83.0.2";

int64_t Now() { return base::SystemClock().NowMs(); }

// The MD5 of every decoded frame, in order.
std::vector<std::string> FrameMd5s(const std::filesystem::path& file) {
  // Every decoded frame, whatever its timing: ffmpeg's default frame-rate
  // mode drops or repeats frames whose times are irregular (a loaded
  // camera's arrival jitter).
  auto r =
      testkit::Run({"ffmpeg", "-v", "error", "-i", file.string(), "-fps_mode", "passthrough", "-f", "framemd5", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "") << file;  // decodes clean
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    out.push_back(line.substr(line.rfind(',') + 1));
  }
  return out;
}

class RecordingPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    net_ = std::make_unique<provider::rtsp::testing::CameraNet>(kNet);
  }
  std::unique_ptr<provider::rtsp::testing::CameraNet> net_;
};

// Runs body with a running worker whose ring records the namespace's
// camera (did) into rec.
void WithRing(provider::rtsp::testing::CameraNet& net,
              const std::function<void(RunningWorker& t, const std::string& did,
                                       std::shared_ptr<recording::Manager> rec)>& body) {
  auto server = net.Rtsp({"--main", "/stream1", "--sub", "/stream2"});
  net.hub.Call([&] {
    RunningWorker t;
    t.Start();
    std::string did;
    std::shared_ptr<recording::Manager> rec;
    auto ring = [&] {
      auto added =
          t.Call("POST", "/v1/cameras", R"({"provider":"rtsp","name":"Hall","url":"rtsp://)" + kCam + R"(/stream1"})");
      ASSERT_EQ(added.status, 201) << added.text;
      did = added.body["did"];
      ASSERT_EQ(t.Call("PUT", "/v1/cameras/" + did, R"({"enabled":true})").status, 200);
      ASSERT_TRUE(testkit::WaitUntil([&] { return (rec = t.worker_->recorder().Manager()) != nullptr; }, seconds(10)));
      // The manager takes the enabled camera on its own task.
      const std::vector<std::string> want{did + "|hd"};
      ASSERT_TRUE(testkit::WaitUntil([&] { return rec->Recording() == want; }, seconds(10)));
      // The ring is written once a .part file grows.
      const auto recordings = t.dir_ / "data" / "Recordings";
      auto part = [&] {
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(recordings, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
          if (it->path().extension() == ".part" && it->file_size() > 0) return true;
        }
        return false;
      };
      ASSERT_TRUE(testkit::WaitUntil(part, seconds(20)));
    };
    ring();
    if (::testing::Test::HasFatalFailure()) return;
    body(t, did, rec);
  });
}

TEST_F(RecordingPeer, AClosedEventOfARealCameraGetsOneClipFromTheRing) {
  WithRing(*net_, [&](RunningWorker& t, const std::string& did, std::shared_ptr<recording::Manager> rec) {
    const int64_t s = Now() + 12'000, e = s + 40'000;

    store::Event row;
    row.id = "evt_rec1";
    row.kind = "person_unknown";
    row.did = did;
    row.start_ms = s;
    row.end_ms = s;
    row.open = true;
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(milliseconds(s)));
    store::PutEvent(t.worker_->store(), row);
    rec->EventUpdate({row.id, did, row.kind, s, s, true});
    json::Json event = {{"id", row.id}};
    t.worker_->recorder().WithClip(event);
    EXPECT_EQ(event["clip"], json::Parse(R"({"available":false,"state":"recording"})"));

    std::this_thread::sleep_until(std::chrono::system_clock::time_point(milliseconds(e + 10'500)));
    row.end_ms = e;
    row.open = false;
    store::PutEvent(t.worker_->store(), row);
    rec->EventUpdate({row.id, did, row.kind, s, e, false});
    // Paused, the camera's ring finishes its segment: no more video will
    // come, so the part is cut at the next wake.
    t.worker_->store().SetMeta("recording_paused", "true");
    t.worker_->recognition().SyncAnalysis();
    EXPECT_TRUE(rec->Recording().empty());
    std::vector<store::EventClip> clips;
    ASSERT_TRUE(testkit::WaitUntil([&] { return !(clips = store::EventClips(t.worker_->store(), row.id)).empty(); },
                                   seconds(15)));
    ASSERT_EQ(clips.size(), 1u);
    const store::EventClip& c = clips[0];
    // One keyframe a second: the clip opens at most a second before the
    // pre-roll and ends with the last frame of the post-roll (a loaded
    // machine's test camera may leave up to a second between frames).
    EXPECT_LE(c.start_ms, s - 10'000);
    EXPECT_GT(c.start_ms, s - 11'100);
    EXPECT_GE(c.end_ms, e + 10'000 - 1'000);
    EXPECT_EQ(c.pre_roll_ms, s - c.start_ms);
    EXPECT_EQ(c.post_roll_ms, std::max<int64_t>(0, c.end_ms - e));
    EXPECT_FALSE(c.truncated);
    EXPECT_NEAR(c.fps, 15, 1.5);
    EXPECT_EQ(c.codec, "H264");
    t.worker_->recorder().WithClip(event);
    EXPECT_EQ(event["clip"]["state"], "ready");
    EXPECT_EQ(event["clip"]["expires_at"], (int64_t{30} * 86'400'000 + c.end_ms) / 1000);

    // The clip's frames are the ring's frames of that time, and its
    // fragments carry the ring's wall times.
    const auto data = t.dir_ / "data";
    const recording::FileInfo clip = recording::ReadFile(data / (c.path + ".mp4"));
    std::vector<int64_t> ring_walls, clip_walls;
    std::vector<std::string> ring_md5s;
    for (const store::Segment& seg : store::Segments(t.worker_->store(), did, "", c.start_ms, c.end_ms)) {
      const recording::FileInfo info = recording::ReadFile(data / seg.path);
      const std::vector<std::string> md5s = FrameMd5s(data / seg.path);
      ASSERT_EQ(md5s.size(), info.samples.size());
      for (size_t i = 0; i < info.samples.size(); ++i) {
        if (info.samples[i].wall_ms < c.start_ms || info.samples[i].wall_ms >= c.end_ms) continue;
        ring_walls.push_back(info.samples[i].wall_ms);
        ring_md5s.push_back(md5s[i]);
      }
    }
    for (const auto& sample : clip.samples) clip_walls.push_back(sample.wall_ms);
    EXPECT_EQ(clip_walls, ring_walls);
    EXPECT_EQ(FrameMd5s(data / (c.path + ".mp4")), ring_md5s);

    // An export of the same range is the same video.
    auto ex = rec->PrepareExport(did, s - 10'000, e + 10'000);
    const auto exported = t.dir_ / "export.mp4";
    {
      int fd = ::open(exported.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      recording::FdFile out(fd);
      ex->WriteTo(out);
    }
    EXPECT_EQ(FrameMd5s(exported), ring_md5s);
    ex.reset();

    t.worker_->store().SetMeta("recording_paused", "false");
    t.worker_->recognition().SyncAnalysis();
    EXPECT_EQ(rec->Recording(), std::vector<std::string>{did + "|hd"});
    ASSERT_EQ(t.Call("PUT", "/v1/cameras/" + did, R"({"enabled":false})").status, 200);
    EXPECT_TRUE(rec->Recording().empty());
  });
}

// An event row published through the tee holds the ring for its clip at
// once (the reviewer tells recording), with no restart.
TEST_F(RecordingPeer, APublishedEventHoldsTheRingAtOnce) {
  WithRing(*net_, [&](RunningWorker& t, const std::string& did, std::shared_ptr<recording::Manager> rec) {
    const int64_t s = Now() - 60'000;
    store::Event row{
        .id = "evt_walk1", .kind = "person_any", .did = did, .start_ms = s, .end_ms = Now(), .open = true};
    store::PutEvent(t.worker_->store(), row);
    t.worker_->recorder().Publisher().PublishEvent({{"id", row.id},
                                                    {"kind", row.kind},
                                                    {"did", did},
                                                    {"start_ms", row.start_ms},
                                                    {"end_ms", row.end_ms},
                                                    {"open", true}});
    EXPECT_TRUE(rec->Holding(row.id));
    json::Json event = {{"id", row.id}};
    t.worker_->recorder().WithClip(event);
    EXPECT_EQ(event["clip"], json::Parse(R"({"available":false,"state":"recording"})"));
  });
}

}  // namespace
}  // namespace tavrel::worker
