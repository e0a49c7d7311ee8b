// The vision pipeline in real time: 1, 4 and 8 cameras fed a 640x360 20 fps
// scene through Camera::Push for `seconds` each, with real ffmpeg decoders
// and a real detector on ONNX Runtime. A plain program:
//   build/bench/bench_pipeline [seconds=60]
// For each camera count it prints the CPU-seconds per camera-second (this
// process plus its reaped ffmpeg children) and the mode mix, and in the
// same run (a) the detector's session alone running the same number of
// items in the same batch sizes and (b) ffmpeg alone decoding the same
// camera-seconds through the decoder's filter graph to -f null. Goal:
// pipeline <= 1.15 x (a + b).
// The detector graph is yolox_s_scene of bench/models/random_graphs.py: a
// random-weight YOLOX-s at its full cost joined to the test scene's
// colour-keyed detector, so boxes follow the scene's actors.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "codec/test_streams.h"
#include "vision/decode/ffmpeg_args.h"
#include "vision/decode/find_ffmpeg.h"
#include "vision/decode/real_streams_testing.h"
#include "vision/detect/detector.h"
#include "vision/models/catalog.h"
#include "vision/pipeline/pipeline.h"
#include "vision/runtime/session.h"

namespace {

using namespace tavrel;
using namespace tavrel::vision;
using SteadyClock = std::chrono::steady_clock;

constexpr int kFps = 20;  // the scene's
constexpr uint32_t kTicks = 90000 / kFps;

double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }
double Cpu(int who) {
  rusage r{};
  getrusage(who, &r);
  return Seconds(r.ru_utime) + Seconds(r.ru_stime);
}
double CpuAll() { return Cpu(RUSAGE_SELF) + Cpu(RUSAGE_CHILDREN); }

// One minute of the test scene (src/testkit/scene.py) at 640x360 20 fps,
// H.264 as libx264 makes it.
decode::testing::Stream Scene(const std::filesystem::path& dir) {
  const std::string file = (dir / "scene.h264").string();
  const base::ProcessResult run = base::RunProcess({"/usr/bin/python3", TAVREL_TESTKIT_DIR "/scene.py", "video", file,
                                                    "--size", "640x360", "--fps", "20", "--seconds", "60"},
                                                   {.limit = std::chrono::minutes(5)});
  if (run.exit_code != 0) throw Error("scene: " + run.err);
  const base::Bytes annexb = codec::testing::ReadFile(file);
  return {"H264", annexb, decode::testing::Packets("H264", annexb)};
}

struct Result {
  double cpu = 0;                       // seconds
  std::map<std::string, double> modes;  // share of samples
  runtime::Stats runs;                  // the detector session's, during the run
};

Result RunPipeline(std::shared_ptr<pipeline::Detector> det, detect::Detector& model,
                   const decode::testing::Stream& scene, int cameras, int seconds) {
  pipeline::Config cfg;
  cfg.detector = std::move(det);
  auto p = pipeline::Pipeline::New(cfg);
  p->Start({});
  std::vector<std::shared_ptr<pipeline::Camera>> cams;
  for (int c = 0; c < cameras; ++c) {
    cams.push_back(p->AddCamera({.id = "cam" + std::to_string(c), .codec = "H264", .width = 640, .height = 360}));
  }
  const auto runs0 = model.Stats()[1];
  const double cpu0 = CpuAll();
  std::atomic<bool> done{false};
  std::map<std::string, uint64_t> counts;
  uint64_t samples = 0;
  std::jthread sampler([&] {
    while (!done.load()) {
      for (auto& c : cams) ++counts[std::string(pipeline::ModeName(c->mode()))];
      ++samples;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  const size_t n = scene.packets.size();
  const auto start = SteadyClock::now();
  for (int64_t i = 0; i < int64_t(seconds) * kFps; ++i) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(i * 1000 / kFps));
    for (int c = 0; c < cameras; ++c) {
      // Cameras run the same scene 7 frames apart, continuing their clock
      // across loops; a loop starts on the scene's first (key) picture.
      const decode::Packet& pk = scene.packets[size_t(i + c * 7) % n];
      cams[size_t(c)]->Push("H264", pk.data, uint32_t(i) * kTicks, pk.keyframe);
    }
  }
  done.store(true);
  sampler.join();
  p->Close();  // decoders closed, ffmpeg reaped
  Result r;
  r.cpu = CpuAll() - cpu0;
  const auto runs1 = model.Stats()[1];
  r.runs.calls = runs1.calls - runs0.calls;
  r.runs.items = runs1.items - runs0.items;
  for (auto& [m, k] : counts) r.modes[m] = double(k) / double(samples * uint64_t(cameras));
  return r;
}

// (a): the same number of runs and items on a session of its own.
double SessionAlone(runtime::Runtime& rt, const std::string& model, const runtime::Stats& runs) {
  if (runs.calls == 0) return 0;
  auto s = runtime::NewSession(rt, model);
  const double cpu0 = Cpu(RUSAGE_SELF);
  uint64_t left = runs.items;
  for (uint64_t i = 0; i < runs.calls; ++i) {
    const int64_t batch = int64_t(left / (runs.calls - i));
    left -= uint64_t(batch);
    const std::vector<int64_t> shape = {batch, 3, 640, 640};
    const std::vector<float> zeros(size_t(batch) * 3 * 640 * 640, 0.5f);
    s->Run({runtime::TensorRef(shape, zeros)});
  }
  return Cpu(RUSAGE_SELF) - cpu0;
}

// (b): the decoder's filter graph to -f null, one ffmpeg per camera at once.
double FFmpegAlone(const decode::testing::Stream& scene, int cameras, int seconds) {
  std::vector<std::string> argv = decode::FFmpegArgs({.program = decode::FindFFmpeg(""),
                                                      .codec = "H264",
                                                      .hw = "none",
                                                      .pix_fmt = "rgb24",
                                                      .width = 640,
                                                      .height = 360});
  for (auto& a : argv) {
    if (a == "rawvideo" || a == "framecrc") a = "null";
    if (a == "pipe:1" || a == "pipe:2") a = "-";
  }
  base::Bytes input;
  for (int loop = 0; loop * 60 < seconds; ++loop) input.insert(input.end(), scene.annexb.begin(), scene.annexb.end());
  const double cpu0 = Cpu(RUSAGE_CHILDREN);
  std::vector<std::jthread> runs;
  for (int c = 0; c < cameras; ++c) {
    runs.emplace_back([&] { base::RunProcess(argv, {.input = &input, .limit = std::chrono::minutes(10)}); });
  }
  runs.clear();
  // The scene is a whole minute; count only the camera-seconds fed above.
  const double minutes = double(((seconds + 59) / 60) * 60);
  return (Cpu(RUSAGE_CHILDREN) - cpu0) * double(seconds) / minutes;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
  const char* env = std::getenv("TAVREL_ORT_LIB");
  auto& rt = runtime::Load(env && *env ? env : TAVREL_BENCH_ORT_LIB);
  const auto dir = std::filesystem::temp_directory_path() / ("tavrel-bench-pipeline-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto asset = models::Lookup("yolox_s");
  const std::string model = (dir / asset->file).string();
  const auto made =
      base::RunProcess({"/usr/bin/python3", TAVREL_BENCH_MODELS "/random_graphs.py", "yolox_s_scene", model},
                       {.limit = std::chrono::minutes(2)});
  if (made.exit_code != 0) {
    std::fprintf(stderr, "random_graphs.py failed: %s\n", made.err.c_str());
    return 1;
  }
  auto d = detect::New(rt, model);
  auto det = pipeline::WrapDetector(*d);
  const auto scene = Scene(dir);
  std::printf("scene: %zu packets, detector provider %s, %u hardware threads, %d s per run\n", scene.packets.size(),
              d->provider().c_str(), std::thread::hardware_concurrency(), seconds);
  for (int cameras : {1, 4, 8}) {
    Result r = RunPipeline(det, *d, scene, cameras, seconds);
    const double a = SessionAlone(rt, model, r.runs);
    const double b = FFmpegAlone(scene, cameras, seconds);
    const double camsec = double(cameras) * seconds;
    std::printf(
        "%d camera(s): pipeline %.4f CPU-s per camera-second; (a) session alone %.4f (%llu runs, %llu items), "
        "(b) ffmpeg alone %.4f; ratio %.2f x (a + b) (goal <= 1.15)\n",
        cameras, r.cpu / camsec, a / camsec, (unsigned long long)r.runs.calls, (unsigned long long)r.runs.items,
        b / camsec, r.cpu / (a + b));
    std::printf("  modes:");
    for (auto& [m, share] : r.modes) std::printf(" %s %.0f %%", m.c_str(), 100 * share);
    std::printf("\n");
  }
  d->Close();
  std::filesystem::remove_all(dir);
  return 0;
}
