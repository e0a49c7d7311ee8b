// Person frames from event clips. BM_ClipFramesAndReads decodes 4 s of a
// 1080p clip at 10 fps through ffmpegFrames and reads two people in every
// picture (a fake pose, no view priors); BM_FFmpegNullBaseline decodes the
// same window through the same filter into ffmpeg's null output;
// BM_ClipFramesBesideNull runs the two in turn; BM_ClipFramesAlone reads the
// pictures and nobody in them. All give CPU milliseconds per decoded
// picture, from getrusage of this process and of its reaped children, in
// the same run, and the reading ones this process's minor page faults. BM_ChooseFrames48 chooses among
// 48 candidates of one track (copying them in, as a harvest hands them over).
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "ffmpeg_baseline.h"
#include "testkit/alloc_count.h"
#include "worker/frames/choose_frames.h"
#include "worker/frames/ffmpeg_frames.h"
#include "worker/frames/person_frame.h"

namespace tavrel::worker {
namespace {

using bench::FakeKeypoints;

constexpr int kW = 1920, kH = 1080, kFps = 10;
constexpr double kSeconds = 4;

// Minor page faults of this process so far.
double Faults() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return double(r.ru_minflt);
}

// A 1080p clip with two people walking, made once.
const std::string& Clip() {
  static const std::string path = [] {
    const auto dir = std::filesystem::temp_directory_path() / ("tavrel-clip-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string file = (dir / "clip.mp4").string();
    bench::EncodeTestClip(
        "testsrc2=size=1920x1080:rate=10,drawbox=x=300:y=300:w=200:h=600:color=black@0.5:t=fill,"
        "drawbox=x=1200:y=250:w=220:h=650:color=white@0.5:t=fill",
        5, 20, file);
    return file;
  }();
  return path;
}

// The reading of the window with two people read in every picture; counts
// pictures, candidates and the reading loop's own allocations (this task's,
// between two pictures).
struct ClipRead {
  int64_t frames = 0, cands = 0;
  size_t loop_allocs = 0;

  void Once() {
    static const PoseEstimate pose = [](const img::RGB&, const img::Rect& b) { return FakeKeypoints(b); };
    const img::Rect a{300, 300, 500, 900}, b{1200, 250, 1420, 900};
    size_t left_at = 0;
    FFmpegFrames(
        base::Deadline(), Clip(), kW, kH,
        [&](int64_t i, const img::RGB& pic) {
          if (i > 0) loop_allocs += testkit::thread_allocs - left_at;
          for (const auto& [box, other] : {std::pair{a, b}, std::pair{b, a}}) {
            const img::Rect others[] = {other};
            cands += ReadPerson(pose, {}, "cam1", false, pic, i * 100, false, box, others).cand.has_value();
          }
          ++frames;
          left_at = testkit::thread_allocs;
          return true;
        },
        0, kSeconds, kFps);
  }
};

void BM_ClipFramesAndReads(benchmark::State& state) {
  Clip();  // made before the clock starts
  ClipRead read;
  testkit::alloc_counting = true;
  const double self0 = bench::CpuSeconds(RUSAGE_SELF), kids0 = bench::CpuSeconds(RUSAGE_CHILDREN);
  const double faults0 = Faults();
  for (auto _ : state) read.Once();
  const double self = bench::CpuSeconds(RUSAGE_SELF) - self0, kids = bench::CpuSeconds(RUSAGE_CHILDREN) - kids0;
  testkit::alloc_counting = false;
  const double frames = double(read.frames);
  state.counters["faults_per_frame"] = (Faults() - faults0) / frames;
  state.counters["loop_allocs_per_frame"] = double(read.loop_allocs) / frames;
  state.counters["frames"] = frames;
  state.counters["cands"] = double(read.cands);
  state.counters["cpu_ms_per_frame"] = 1000 * (self + kids) / frames;
  state.counters["ffmpeg_ms_per_frame"] = 1000 * kids / frames;
  state.counters["ours_ms_per_frame"] = 1000 * self / frames;
}
BENCHMARK(BM_ClipFramesAndReads)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The reading and the null run in turn within each iteration, the order
// alternating, so that both meet the same speed of this machine's CPUs,
// which switch between two levels for seconds at a time. The time is the
// reading's; `ratio` is the CPU of the reading (ours and ffmpeg's) over the
// null run's.
void BM_ClipFramesBesideNull(benchmark::State& state) {
  Clip();
  ClipRead read;
  double ours = 0, child = 0, null = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (runs % 2 == 0)) {
        const double self0 = bench::CpuSeconds(RUSAGE_SELF), kids0 = bench::CpuSeconds(RUSAGE_CHILDREN);
        read.Once();
        ours += bench::CpuSeconds(RUSAGE_SELF) - self0;
        child += bench::CpuSeconds(RUSAGE_CHILDREN) - kids0;
      } else {
        state.PauseTiming();
        const double kids0 = bench::CpuSeconds(RUSAGE_CHILDREN);
        if (!bench::FFmpegNull(Clip(), kW, kH, 0, kSeconds, kFps)) state.SkipWithError("ffmpeg failed");
        null += bench::CpuSeconds(RUSAGE_CHILDREN) - kids0;
        state.ResumeTiming();
      }
    }
    ++runs;
  }
  const double frames = double(read.frames), null_frames = double(runs) * kSeconds * kFps;
  state.counters["ours_ms_per_frame"] = 1000 * ours / frames;
  state.counters["ffmpeg_ms_per_frame"] = 1000 * child / frames;
  state.counters["null_ms_per_frame"] = 1000 * null / null_frames;
  state.counters["ratio"] = ((ours + child) / frames) / (null / null_frames);
}
BENCHMARK(BM_ClipFramesBesideNull)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

// The reading alone: every picture handed over, nobody read.
void BM_ClipFramesAlone(benchmark::State& state) {
  Clip();
  int64_t frames = 0;
  const double self0 = bench::CpuSeconds(RUSAGE_SELF), faults0 = Faults();
  for (auto _ : state) {
    FFmpegFrames(
        base::Deadline(), Clip(), kW, kH,
        [&](int64_t, const img::RGB&) {
          ++frames;
          return true;
        },
        0, kSeconds, kFps);
  }
  state.counters["ours_ms_per_frame"] = 1000 * (bench::CpuSeconds(RUSAGE_SELF) - self0) / double(frames);
  state.counters["faults_per_frame"] = (Faults() - faults0) / double(frames);
}
BENCHMARK(BM_ClipFramesAlone)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_FFmpegNullBaseline(benchmark::State& state) {
  const std::string& file = Clip();
  const double kids0 = bench::CpuSeconds(RUSAGE_CHILDREN);
  int64_t runs = 0;
  for (auto _ : state) {
    if (!bench::FFmpegNull(file, kW, kH, 0, kSeconds, kFps)) state.SkipWithError("ffmpeg failed");
    ++runs;
  }
  const double frames = double(runs) * kSeconds * kFps;
  state.counters["cpu_ms_per_frame"] = 1000 * (bench::CpuSeconds(RUSAGE_CHILDREN) - kids0) / frames;
}
BENCHMARK(BM_FFmpegNullBaseline)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The clip's first picture: a JPEG of noise would cost far more than one of
// a scene.
const img::RGB& FirstPicture() {
  static const img::RGB pic = [] {
    img::RGB first;
    FFmpegFrames(
        base::Deadline(), Clip(), kW, kH,
        [&](int64_t, const img::RGB& p) {
          first = p.Clone();
          return false;
        },
        0, 1, kFps);
    return first;
  }();
  return pic;
}

// The two reads of one picture alone, without decoding.
void BM_ReadTwoPeople(benchmark::State& state) {
  const PoseEstimate pose = [](const img::RGB&, const img::Rect& b) { return FakeKeypoints(b); };
  const img::RGB& pic = FirstPicture();
  const img::Rect a{300, 300, 500, 900}, b{1200, 250, 1420, 900};
  const double faults0 = Faults();
  for (auto _ : state) {
    for (const auto& [box, other] : {std::pair{a, b}, std::pair{b, a}}) {
      const img::Rect others[] = {other};
      benchmark::DoNotOptimize(ReadPerson(pose, {}, "cam1", false, pic, 0, false, box, others));
    }
  }
  state.counters["faults_per_picture"] = (Faults() - faults0) / double(state.iterations());
}
BENCHMARK(BM_ReadTwoPeople)->Unit(benchmark::kMillisecond);

// The sharpness of both people's boxes, one step of the reads.
void BM_SharpnessOfTwoPeople(benchmark::State& state) {
  const img::RGB& pic = FirstPicture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(Sharpness(pic, 300, 300, 500, 900));
    benchmark::DoNotOptimize(Sharpness(pic, 1200, 250, 1420, 900));
  }
}
BENCHMARK(BM_SharpnessOfTwoPeople)->Unit(benchmark::kMicrosecond);

// The light of both people's boxes, another step of the reads.
void BM_MeanLumaSatOfTwoPeople(benchmark::State& state) {
  const img::RGB& pic = FirstPicture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(MeanLumaSat(pic, 300, 300, 500, 900));
    benchmark::DoNotOptimize(MeanLumaSat(pic, 1200, 250, 1420, 900));
  }
}
BENCHMARK(BM_MeanLumaSatOfTwoPeople)->Unit(benchmark::kMicrosecond);

std::vector<FrameCand> Candidates48() {
  static const char* kFacings[] = {"front", "left", "back", "front_right", "right", "back_left"};
  static const char* kViews[] = {"level", "high"};
  std::vector<FrameCand> cs;
  for (int i = 0; i < 48; ++i) {
    FrameCand c;
    c.ts = 1'700'000'000'000 + i * 250;
    c.m.facing = kFacings[i % 6];
    c.m.view = kViews[(i / 6) % 2];
    c.m.box = {100, 100, 200, float(150 + (i * 37) % 300)};
    c.m.kp.resize(17);
    c.sharp = double((i * 53) % 97);
    c.pose = double((i * 29) % 10) / 10;
    c.clean = i % 7 != 0;
    if (!c.clean) c.m.reason = "too_dark";
    cs.push_back(std::move(c));
  }
  return cs;
}

void BM_ChooseFrames48(benchmark::State& state) {
  const std::vector<FrameCand> cs = Candidates48();
  for (auto _ : state) benchmark::DoNotOptimize(ChooseFrames(cs));
}
BENCHMARK(BM_ChooseFrames48)->Unit(benchmark::kMicrosecond);

// The copy alone, to read BM_ChooseFrames48 without it.
void BM_Copy48(benchmark::State& state) {
  const std::vector<FrameCand> cs = Candidates48();
  for (auto _ : state) {
    std::vector<FrameCand> copy = cs;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Copy48)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavrel::worker
