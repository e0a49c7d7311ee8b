// The ring writer beside ffmpeg's own segmenter: both record the same
// 1080p 4 Mbit/s H.264 stream into one-minute fragmented MP4 segments with
// one-second fragments, each in a child process of its own. Prints CPU per
// recorded hour (user + system, from each child's rusage) and write
// amplification (bytes written to disk over media bytes). Usage:
// bench_recording [seconds of video, default 600]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "codec/test_streams.h"
#include "recording/manager.h"
#include "recording/ring_testing.h"
#include "store/store.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"

namespace {

using namespace tavrel;
using std::chrono::milliseconds;

constexpr int kFps = 25;

struct Figures {
  double cpu_s = 0;
  double sys_s = 0;
  double written_bytes = 0;
};

// Runs fn in a child process and returns its CPU time and bytes written.
template <class Fn>
Figures InChild(Fn&& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    fn();
    _exit(0);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Figures f;
  f.cpu_s = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  f.sys_s = usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  f.written_bytes = usage.ru_oublock * 512.0;
  return f;
}

// Wall time set by the feeding loop (frames arrive at their own times, as
// from a camera), while the tasks' timers sleep in real time: a fake clock
// would wake them at every frame and bill that to the recording.
class FeedClock : public base::Clock {
 public:
  explicit FeedClock(int64_t now_ms) : now_ms_(now_ms) {}
  int64_t NowMs() const override { return now_ms_.load(); }
  bool SleepFor(base::Millis d, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
  }
  void Set(int64_t now_ms) { now_ms_.store(now_ms); }

 private:
  std::atomic<int64_t> now_ms_;
};

// The camera's frames as a stream hands them out, made before the child
// starts so that only the recording is measured.
std::vector<live::Frame> FramesOf(const base::Bytes& stream) {
  std::vector<live::Frame> frames;
  for (const auto& au : codec::testing::AccessUnits(codec::Codec::kH264, stream)) {
    live::Frame f;
    f.codec = "H264";
    auto data = std::make_shared<std::vector<uint8_t>>();
    for (auto u : au) {
      data->insert(data->end(), {0, 0, 0, 1});
      data->insert(data->end(), u.begin(), u.end());
    }
    f.keyframe = codec::IsKeyframe(codec::Codec::kH264, codec::testing::LengthPrefixed(au));
    f.data = data;
    f.timestamp = static_cast<uint32_t>(frames.size() * 90000 / kFps);
    frames.push_back(std::move(f));
  }
  return frames;
}

void RecordWithRing(const std::vector<live::Frame>& frames, const std::filesystem::path& dir) {
  auto store = store::Store::Open(dir);
  FeedClock clock(1767268800000);
  recording::testing::FakeCamera camera;
  recording::Config c;
  c.store = store.get();
  c.data_dir = dir;
  c.source = camera.Hook();
  c.clock = &clock;
  c.mono = [&] { return milliseconds(clock.NowMs() - 1767268800000); };
  recording::Manager m(std::move(c));
  store::PutRecordingSettings(*store, {"cam1", "continuous", "hd", false});
  m.Sync({"cam1"});
  recording::testing::WaitUntil([&] { return camera.Subscribers("hd") == 1; });
  for (size_t i = 0; i < frames.size(); ++i) {
    clock.Set(1767268800000 + static_cast<int64_t>(i) * 1000 / kFps);
    camera.Deliver("hd", frames[i]);
    if (i % 250 == 249) recording::testing::WaitUntil([&] { return m.Load("cam1|hd")->backlog == 0; });
  }
  m.Close();
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::stoi(argv[1]) : 600;
  testkit::TempDir dir;
  const auto source = dir / "camera.h264";
  std::printf("encoding %d s of 1080p at 4 Mbit/s...\n", seconds);
  auto enc = testkit::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=25", "-t",
                           std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "50",
                           "-b:v", "4M", "-maxrate", "4M", "-bufsize", "8M", "-f", "h264", source.string()},
                          {}, std::chrono::seconds(seconds * 2 + 120));
  if (enc.exit_code != 0) {
    std::fprintf(stderr, "ffmpeg failed: %s\n", enc.err.c_str());
    return 1;
  }
  const base::Bytes stream = recording::testing::ReadAll(source.string());
  const double media = static_cast<double>(stream.size());
  ::sync();

  const std::vector<live::Frame> frames = FramesOf(stream);
  Figures ours = InChild([&] { RecordWithRing(frames, dir / "ours"); });
  ::sync();
  std::filesystem::create_directories(dir / "ffmpeg");
  Figures theirs = InChild([&] {
    const std::string out = (dir / "ffmpeg" / "seg%03d.mp4").string();
    execlp("ffmpeg", "ffmpeg", "-v", "error", "-r", "25", "-i", source.c_str(), "-c", "copy", "-f", "segment",
           "-segment_time", "60", "-segment_format", "mp4", "-segment_format_options",
           "movflags=frag_keyframe+empty_moov+default_base_moof:frag_duration=1000000", out.c_str(), nullptr);
    _exit(127);
  });
  const double hours = seconds / 3600.0;
  std::printf("CPU per recorded hour: ours %.2f s (system %.2f s), ffmpeg %.2f s (system %.2f s), ratio %.2f\n",
              ours.cpu_s / hours, ours.sys_s / hours, theirs.cpu_s / hours, theirs.sys_s / hours, ours.cpu_s / theirs.cpu_s);
  std::printf("write amplification: ours %.3f, ffmpeg %.3f\n", ours.written_bytes / media, theirs.written_bytes / media);
  return 0;
}
