// The training-frame harvest of one event: 8 people on a 60 s 1080p clip,
// 150 pictures decoded at 2.5 fps, a fake pose, no face gate, pacing off.
// BM_Harvest8Tracks gives the CPU milliseconds per decoded picture (this
// process and its reaped ffmpeg children, from getrusage) of HarvestEvent
// (reading, choosing, storing); BM_FFmpegNullBaseline decodes the same
// window at the same rate into ffmpeg's null output, in the same run.
// BM_Harvest8TracksPaced is the wall time with the 30 ms pacing on.
#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "ffmpeg_baseline.h"
#include "store/store.h"
#include "worker/frames/ffmpeg_frames.h"
#include "worker/harvest/harvester.h"
#include "worker/people/view_service.h"

namespace tavrel::worker {
namespace {

using bench::FakeKeypoints;

constexpr int kW = 1920, kH = 1080;
constexpr int64_t kClipMs = 60'000;
constexpr int64_t kT0 = 1'700'000'000'000;

std::filesystem::path Dir() {
  static const auto dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("tavrel-harvest-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

// A 60 s 1080p clip with eight boxes, made once.
const std::string& Clip() {
  static const std::string path = [] {
    const std::string file = (Dir() / "clip.mp4").string();
    std::string filter = "testsrc2=size=1920x1080:rate=5";
    for (int i = 0; i < 8; ++i)
      filter += ",drawbox=x=" + std::to_string(100 + i * 220) + ":y=300:w=160:h=600:color=black@0.5:t=fill";
    bench::EncodeTestClip(filter, 61, 10, file);
    return file;
  }();
  return path;
}

ClipPart Part() {
  ClipPart p;
  p.start_ms = kT0;
  p.end_ms = kT0 + kClipMs;
  p.width = kW;
  p.height = kH;
  p.file = Clip();
  p.frames = [file = Clip()](const base::Deadline& ctx, int64_t from, int64_t to, const TimedFrameFn& fn, double fps) {
    FFmpegFrames(
        ctx, file, kW, kH,
        [&](int64_t i, const img::RGB& pic) { return fn(from + int64_t(std::floor(double(i) * 1000 / fps)), pic); },
        double(from - kT0) / 1000, double(to - from) / 1000, fps);
  };
  return p;
}

std::vector<PersonTrack> Tracks() {
  std::vector<PersonTrack> out;
  for (int i = 0; i < 8; ++i) {
    PersonTrack t;
    t.track_id = "evt_00000000000001" + std::string(1, char('0' + i)) + "0";
    t.did = "cam1";
    t.start_ms = kT0;
    t.end_ms = kT0 + kClipMs;
    for (int64_t ms = 0; ms <= kClipMs; ms += 1000)
      t.path.push_back({kT0 + ms, {(100.0 + i * 220) / kW, 300.0 / kH, 160.0 / kW, 600.0 / kH}});
    out.push_back(std::move(t));
  }
  return out;
}

struct Rig {
  std::unique_ptr<store::Store> store = store::Store::Open(Dir() / "data");
  ViewService views{ViewServiceOptions{.store = store.get(), .clock = &base::SystemClock(), .gallery = {}}};
  Harvester harvester;
  explicit Rig(base::Millis pace)
      : harvester(HarvesterOptions{
            .store = store.get(),
            .clock = &base::SystemClock(),
            .data_dir = Dir() / "data",
            .views = &views,
            .start = {},
            .clip_parts = {},
            .pose = [] { return PoseEstimate([](const img::RGB&, const img::Rect& b) { return FakeKeypoints(b); }); },
            .gate_available = {},
            .face_gate = {},
            .degrade_level = {},
            .labels = {},
            .frame_pace = pace,
            .walk_pace = base::Millis(0)}) {}
};

void Harvest(benchmark::State& state, base::Millis pace) {
  Rig rig(pace);
  const auto tracks = Tracks();
  const std::vector<ClipPart> parts = {Part()};
  store::Event e;
  e.id = "evt_0000000000000100";
  e.did = "cam1";
  int64_t decoded = 0, kept = 0;
  const double self0 = bench::CpuSeconds(RUSAGE_SELF), kids0 = bench::CpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    const HarvestView v = rig.harvester.HarvestEvent(base::Deadline(), tracks, parts, e, "sig");
    if (v.partial) state.SkipWithError("partial harvest");
    decoded += v.stats.decoded;
    kept += v.stats.kept;
  }
  const double self = bench::CpuSeconds(RUSAGE_SELF) - self0, kids = bench::CpuSeconds(RUSAGE_CHILDREN) - kids0;
  state.counters["decoded"] = double(decoded) / double(state.iterations());
  state.counters["kept"] = double(kept) / double(state.iterations());
  state.counters["cpu_ms_per_frame"] = 1000 * (self + kids) / double(decoded);
  state.counters["ffmpeg_ms_per_frame"] = 1000 * kids / double(decoded);
  state.counters["ours_ms_per_frame"] = 1000 * self / double(decoded);
}

void BM_Harvest8Tracks(benchmark::State& state) { Harvest(state, base::Millis(0)); }
BENCHMARK(BM_Harvest8Tracks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_Harvest8TracksPaced(benchmark::State& state) { Harvest(state, kHarvestFramePace); }
BENCHMARK(BM_Harvest8TracksPaced)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void BM_FFmpegNullBaseline(benchmark::State& state) {
  const std::string& file = Clip();
  const double kids0 = bench::CpuSeconds(RUSAGE_CHILDREN);
  int64_t runs = 0;
  for (auto _ : state) {
    if (!bench::FFmpegNull(file, kW, kH, 0, 60, 2.5)) state.SkipWithError("ffmpeg failed");
    ++runs;
  }
  const double frames = double(runs) * 150;
  state.counters["cpu_ms_per_frame"] = 1000 * (bench::CpuSeconds(RUSAGE_CHILDREN) - kids0) / frames;
}
BENCHMARK(BM_FFmpegNullBaseline)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace tavrel::worker
