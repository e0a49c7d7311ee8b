// A live capture for lock setup on a 600-picture 1080p group: the grab
// filling from the stream's frames, and the whole capture (the grab, the
// input joined in memory, ffmpeg picking frame 597 through its pipes), beside
// ffmpeg alone running the same select on the same bytes from a file in the
// same run, and with the bytes on its standard input. The goal is at most
// 1.1 times ffmpeg alone.
#include <benchmark/benchmark.h>

#include <fstream>

#include "base/process.h"
#include "live/frames_testing.h"
#include "streamprobe/find_ffmpeg.h"
#include "testkit/tempdir.h"
#include "worker/locks/captures.h"
#include "worker/locks/captures_testing.h"
#include "worker/media/ffmpeg_runner.h"

namespace {

using namespace tavrel;

constexpr int64_t kStart = 1'780'000'000'000;

struct Group {
  testkit::TempDir dir;
  std::vector<live::Frame> frames;
  std::filesystem::path file;
  Group() {
    auto clip = live::testing::MakeClip(dir.path(), "H264", 1920, 1080, 600, 600, 0, "testsrc2");
    // Received 40 ms apart, the last one at the request's start: complete.
    frames = worker::testing::FramesOf(clip, kStart - 599 * 40, 40);
    file = dir / "group.h264";
    std::ofstream out(file, std::ios::binary);
    for (const auto& f : frames) out.write(reinterpret_cast<const char*>(f.data->data()), f.size());
  }
};

Group& TheGroup() {
  static Group g;
  return g;
}

void BM_GrabOf600(benchmark::State& state) {
  const auto& frames = TheGroup().frames;
  for (auto _ : state) {
    worker::GopGrab grab(kStart);
    for (const auto& f : frames) grab.Add(f);
    benchmark::DoNotOptimize(grab.Result());
  }
}
BENCHMARK(BM_GrabOf600);

void BM_Capture(benchmark::State& state) {
  const auto& frames = TheGroup().frames;
  worker::FFmpegRunner runner;
  for (auto _ : state) {
    worker::GopGrab grab(kStart);
    for (const auto& f : frames) grab.Add(f);
    auto got = grab.Result();
    auto p = worker::GrabbedJPEG({}, runner, *got, kStart);
    if (p.status != 0) state.SkipWithError("capture failed");
    benchmark::DoNotOptimize(p.jpeg.data());
  }
}
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond)->Iterations(5);

// ffmpeg with the capture's select of frame 597 on `input` (a file, or
// "pipe:0").
std::vector<std::string> SelectArgv(const std::string& input) {
  std::vector<std::string> argv = {streamprobe::FindFFmpeg(""), "-hide_banner", "-loglevel", "error"};
  if (input != "pipe:0") argv.push_back("-nostdin");
  for (const char* a : {"-f", "h264", "-i"}) argv.push_back(a);
  argv.push_back(input);
  for (const char* a :
       {"-vf", "select=gte(n\\,597)", "-frames:v", "1", "-f", "image2", "-c:v", "mjpeg", "-q:v", "3", "pipe:1"}) {
    argv.push_back(a);
  }
  return argv;
}

void RunSelect(benchmark::State& state, const std::string& input, const base::Bytes* bytes) {
  const auto argv = SelectArgv(input);
  for (auto _ : state) {
    auto r = base::RunProcess(argv, {.input = bytes, .limit = std::chrono::seconds(60), .keep_err = false});
    if (r.exit_code != 0 || r.out.empty()) state.SkipWithError("ffmpeg failed");
    benchmark::DoNotOptimize(r.out.data());
  }
}

void BM_FFmpegAlone(benchmark::State& state) { RunSelect(state, TheGroup().file.string(), nullptr); }
BENCHMARK(BM_FFmpegAlone)->Unit(benchmark::kMillisecond)->Iterations(5);

// The same with the bytes on standard input: what reading a pipe costs
// ffmpeg itself.
void BM_FFmpegAlonePiped(benchmark::State& state) {
  base::Bytes input;
  for (const auto& f : TheGroup().frames) input.insert(input.end(), f.data->begin(), f.data->end());
  RunSelect(state, "pipe:0", &input);
  state.counters["input_MB"] = double(input.size()) / 1e6;
}
BENCHMARK(BM_FFmpegAlonePiped)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
