// Pictures of the worker beside ffmpeg run directly in the same run: a
// snapshot of a running 1920x1080 stream at 640 pixels and at full width,
// one at a time and 20 at once; an event thumbnail 1920x1080 -> 640 beside
// ffmpeg's area scaling of the same file; a thumbnail cache hit. A plain
// program that prints its figures and ratios.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <thread>
#include <vector>

#include "base/process.h"
#include "codec/test_streams.h"
#include "live/media.h"
#include "live/stream.h"
#include "live/test_helpers.h"
#include "store/cameras.h"
#include "vision/decode/find_ffmpeg.h"
#include "testkit/fake_provider.h"
#include "testkit/tempdir.h"
#include "worker/cameras/camera_records.h"
#include "worker/liveview/thumbs.h"
#include "worker/worker.h"
#include "worker/cameras/cameras.h"
#include "worker/liveview/live_view.h"

namespace tavrel::worker {
namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Mean time of one call, over n calls one after another.
double Alone(int n, const std::function<void()>& fn) {
  fn();  // warm
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) fn();
  return Ms(Clock::now() - start) / n;
}

// Wall time of n calls started together.
double Together(int n, const std::function<void()>& fn) {
  const auto start = Clock::now();
  std::vector<std::future<void>> all;
  for (int i = 0; i < n; ++i) all.push_back(std::async(std::launch::async, fn));
  for (auto& f : all) f.get();
  return Ms(Clock::now() - start);
}

base::Bytes ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Check(const base::ProcessResult& r, const char* what, bool output = true) {
  if (r.exit_code != 0 || (output && r.out.empty())) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.err.c_str());
    std::exit(1);
  }
}

int Main() {
  testkit::TempDir dir;
  setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  const std::string ffmpeg = decode::FindFFmpeg("");

  // One 1920x1080 H.264 keyframe, as a camera would send it.
  auto clip = base::RunProcess({ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                "testsrc2=size=1920x1080:rate=25", "-frames:v", "1", "-c:v", "libx264", "-pix_fmt",
                                "yuv420p", "-f", "h264", "pipe:1"},
                               {.limit = std::chrono::seconds(60)});
  Check(clip, "encoding the keyframe");
  const auto units = codec::testing::AccessUnits(codec::Codec::kH264, clip.out);
  const base::Bytes keyframe = codec::testing::LengthPrefixed(units.at(0));

  Config c;
  c.data_dir = dir / "data";
  c.pair_addr = "127.0.0.1:0";
  c.api_addr = "127.0.0.1:0";
  c.rtc.listen = ":0";
  testkit::FakeProvider* mi = nullptr;
  c.new_mihome = [&](const MiHomeDeps&) {
    auto fake = std::make_unique<testkit::FakeProvider>();
    mi = fake.get();
    return fake;
  };
  auto worker = Worker::New(c);
  mi->SetReady(true);
  store::Camera row{.did = "101", .name = "Bench", .model = "m", .ip = "192.168.1.5", .provider = "mihome"};
  store::SyncProviderCameras(worker->store(), "mihome", {row}, false, 1);
  store::UpdateCamera(worker->store(), "101", {.enabled = true}, 1);
  std::shared_ptr<live::testing::TestProducer> producer;
  mi->SetDial([&](std::stop_token) -> std::shared_ptr<live::Producer> {
    producer = std::make_shared<live::testing::TestProducer>(std::vector<live::Media>{live::testing::RecvMedia(
        "video", {live::testing::VideoCodec("H264", "", live::Codec::kWholeAccessUnits)})});
    return producer;
  });
  auto stream = worker->cameras().Source("101", "hd");
  auto sub = stream->Subscribe([](const live::Frame&) {}, false);
  producer->WaitStarted();
  producer->Push("video", live::OwnedPacket(keyframe, 0));
  while (!stream->LastKeyframe()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const base::Bytes annexb(clip.out.begin(), clip.out.end());
  auto direct = [&](int width) {
    std::vector<std::string> argv = {ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "h264", "-i", "pipe:0",
                                     "-frames:v", "1"};
    if (width > 0) argv.insert(argv.end(), {"-vf", "scale=" + std::to_string(width) + ":-2"});
    argv.insert(argv.end(), {"-f", "image2", "-c:v", "mjpeg", "-q:v", "3", "pipe:1"});
    Check(base::RunProcess(argv, {.input = &annexb, .limit = std::chrono::seconds(30), .keep_err = false}),
          "ffmpeg direct");
  };
  auto ours = [&](int width) {
    auto p = worker->liveview().KeyframeJPEG({}, "101", width);
    if (p.status != 0) {
      std::fprintf(stderr, "snapshot failed: %d %s\n", p.status, p.code.c_str());
      std::exit(1);
    }
  };
  std::printf("snapshot of a running 1920x1080 stream (ms):\n");
  for (int width : {640, 0}) {
    const double a = Alone(20, [&] { ours(width); });
    const double b = Alone(20, [&] { direct(width); });
    const double t = Together(20, [&] { ours(width); });
    const double u = Together(20, [&] { direct(width); });
    std::printf("  w=%-4s alone: tavrel %.1f, ffmpeg %.1f, ratio %.2f | 20 at once: tavrel %.1f, ffmpeg %.1f, ratio %.2f\n",
                width == 0 ? "full" : std::to_string(width).c_str(), a, b, a / b, t, u, t / u);
  }
  sub.unsubscribe();

  // An event snapshot of 1920x1080 shrunk to 640.
  const auto src = dir / "data" / "events" / "snap.jpg";
  std::filesystem::create_directories(src.parent_path());
  Check(base::RunProcess({ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                          "testsrc2=size=1920x1080", "-frames:v", "1", "-q:v", "3", "-y", src.string()},
                         {.limit = std::chrono::seconds(30)}),
        "making the snapshot", false);
  const base::Bytes jpeg = ReadAll(src);
  const double render = Alone(20, [&] { RenderThumb(jpeg, 640); });
  const double area = Alone(20, [&] {
    Check(base::RunProcess({ffmpeg, "-hide_banner", "-loglevel", "error", "-i", src.string(), "-vf",
                            "scale=640:-2:flags=area", "-q:v", "3", "-f", "image2", "-c:v", "mjpeg", "pipe:1"},
                           {.limit = std::chrono::seconds(30), .keep_err = false}),
          "ffmpeg area");
  });
  std::printf("thumbnail 1920x1080 -> 640 (ms): tavrel %.2f, ffmpeg area %.2f, ratio %.2f (goal <= 0.5)\n", render,
              area, render / area);
  const auto cache = dir / "data" / "events" / "snap_m.jpg";
  Thumb(src, cache, 640);
  const double hit = Alone(2000, [&] { Thumb(src, cache, 640); });
  std::printf("thumbnail cache hit: %.1f us (goal <= 50)\n", hit * 1000);
  return 0;
}

}  // namespace
}  // namespace tavrel::worker

int main() { return tavrel::worker::Main(); }
