// The mosaic's cost beside one ffmpeg doing the same job, same run.
//
// 1. A 2x2 grid (960x540 cells) and a 4x4 grid (480x270 cells) on a
//    1920x1080 canvas at 15 fps, of 1280x720 H.264 cameras played through
//    TestProducer into real streams: after a warm-up, the CPU seconds per
//    mosaic-second of this process and its ffmpeg children (decoders and
//    the encoder, read from /proc at both ends of the window), against one
//    ffmpeg reading the same files at 15 fps with scale, xstack to the same
//    layout and libx264 with the mosaic's arguments at the rate the mosaic
//    settled at (its rusage once reaped). Goal: 1.25x or less.
// 2. The compose time of a 16-cell tick (every cell a new picture), beside
//    one copy of the 1920x1080 canvas.
//
// usage: bench_mosaic [warm-up s] [window s]   (defaults 10 and 60)
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>

#include "live/frames_testing.h"
#include "live/mosaic.h"
#include "live/mosaic_encoder_args.h"
#include "live/mosaic_testing.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "vision/decode/find_ffmpeg.h"

using namespace tavrel;
using namespace tavrel::live;
using namespace std::chrono_literals;

namespace {

// Seconds of CPU of a process from /proc/<pid>/stat (user + system).
double CpuOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  const size_t end = s.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream rest(s.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The pids of this process's ffmpeg children.
std::vector<pid_t> FfmpegChildren() {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  for (dirent* e; proc && (e = readdir(proc));) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string pid, comm, state;
    long ppid = 0;
    if (stat >> pid >> comm >> state >> ppid && comm == "(ffmpeg)" && ppid == getpid()) out.push_back(std::stoi(pid));
  }
  if (proc) closedir(proc);
  return out;
}

// This process and its ffmpeg children.
double CpuNow() {
  double total = CpuOf(getpid());
  for (pid_t p : FfmpegChildren()) total += CpuOf(p);
  return total;
}

double ChildrenCpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Run {
  double cpu_per_s = 0;
  int64_t rate = 0;
  int fps = 0, ow = 0, oh = 0;
};

Run Ours(int side, const std::vector<testing::Clip>& clips, int warm_s, int window_s) {
  const int cw = 1920 / side, ch = 1080 / side;
  std::vector<std::unique_ptr<testing::ScriptedCamera>> cams;
  for (int i = 0; i < side * side; ++i)
    cams.push_back(std::make_unique<testing::ScriptedCamera>(std::vector<std::string>{"H264"}));
  std::jthread player([&](std::stop_token stop) {
    auto next = std::chrono::steady_clock::now();
    for (uint32_t i = 0; !stop.stop_requested(); ++i) {
      for (size_t c = 0; c < cams.size(); ++c) {
        const auto& clip = clips[c % clips.size()];
        cams[c]->Push(clip.units[i % clip.units.size()], i * 6000);
      }
      next += 66667us;
      std::this_thread::sleep_until(next);
    }
  });
  base::Clock& clock = base::SystemClock();
  TimerQueue timers(clock);
  MosaicHub hub(clock, {}, {{}, [](const std::string&) { return std::string("libx264"); }, {}});
  auto session = std::make_shared<testing::FakeMosaicSession>();
  auto sub = std::make_shared<MosaicSub>(session, "1", [](const MosaicPacket&) {}, "owner", 0, timers, clock);
  std::vector<MosaicCellRequest> cells;
  for (int i = 0; i < side * side; ++i) cells.push_back({"cam" + std::to_string(i), {}, {}, cw, ch});
  auto source = [&](const std::string& did, const std::string&) { return cams[std::stoi(did.substr(3))]->stream; };
  hub.Join(sub, PlanMosaic(1920, 1080, cells), source);
  std::this_thread::sleep_for(std::chrono::seconds(warm_s));
  const double start = CpuNow();
  std::this_thread::sleep_for(std::chrono::seconds(window_s));
  Run r;
  r.cpu_per_s = (CpuNow() - start) / window_s;
  auto f = sub->mosaic()->figures();
  r.rate = f.rate;
  r.fps = f.fps;
  r.ow = f.ow;
  r.oh = f.oh;
  hub.Leave(sub);
  sub->Stop();
  // The baseline's rusage must not take in our children reaped late.
  for (int i = 0; i < 200 && !FfmpegChildren().empty(); ++i) std::this_thread::sleep_for(50ms);
  return r;
}

double Baseline(int side, const std::vector<std::filesystem::path>& files, const Run& ours, int window_s) {
  const int n = side * side, cw = 1920 / side, ch = 1080 / side;
  std::vector<std::string> args = {decode::FindFFmpeg(""), "-hide_banner", "-loglevel", "error", "-nostdin"};
  for (int i = 0; i < n; ++i) {
    args.insert(args.end(), {"-re", "-stream_loop", "-1", "-i", files[static_cast<size_t>(i) % files.size()].string()});
  }
  std::string graph, inputs, layout;
  for (int i = 0; i < n; ++i) {
    graph += "[" + std::to_string(i) + ":v]scale=" + std::to_string(cw) + ":" + std::to_string(ch) + "[c" +
             std::to_string(i) + "];";
    inputs += "[c" + std::to_string(i) + "]";
    layout += (i ? "|" : "") + std::to_string((i % side) * cw) + "_" + std::to_string((i / side) * ch);
  }
  graph += inputs + "xstack=inputs=" + std::to_string(n) + ":layout=" + layout;
  if (ours.ow != 1920 || ours.oh != 1080) {
    graph += ",scale=" + std::to_string(ours.ow) + ":" + std::to_string(ours.oh) + ":flags=fast_bilinear";
  }
  MosaicEncSettings s{"libx264", 1920, 1080, 1920, 1080, ours.fps, ours.rate};
  auto enc = MosaicEncArgs(s);
  // Our encoder part: from "-c:v" to the output format.
  auto from = std::find(enc.begin(), enc.end(), "-c:v");
  auto to = std::find(from, enc.end(), "-fps_mode");
  args.insert(args.end(), {"-filter_complex", graph, "-r", std::to_string(ours.fps)});
  args.insert(args.end(), from, to);
  args.insert(args.end(), {"-t", std::to_string(window_s), "-f", "null", "-"});
  const double before = ChildrenCpu();
  const auto r = testkit::Run(args, {}, std::chrono::seconds(window_s + 60));
  if (r.exit_code != 0) std::fprintf(stderr, "baseline ffmpeg failed: %s\n", r.err.c_str());
  return (ChildrenCpu() - before) / window_s;
}

void ComposeTime() {
  base::FakeClock clock;
  TimerQueue timers(clock);
  MosaicHub hub(clock, testing::IdleFeeds());
  testing::FakeEncoder enc;
  auto m = std::make_shared<Mosaic>(hub, clock, "owner", MosaicSettings{"libx264", "/bin/true", {}, enc.Start()});
  std::vector<MosaicCellRequest> cells;
  for (int i = 0; i < 16; ++i) cells.push_back({"cam" + std::to_string(i), {}, {}, 480, 270});
  m->Replan(PlanMosaic(1920, 1080, cells), {});
  std::vector<std::shared_ptr<CellFeed>> feeds;
  for (int i = 0; i < 16; ++i) feeds.push_back(hub.Acquire("owner", "cam" + std::to_string(i), 480, 270, {}));
  std::vector<std::shared_ptr<const MosaicPic>> pics = {testing::FlatPicture(480, 270, 50, 100),
                                                        testing::FlatPicture(480, 270, 150, 200)};
  constexpr int kTicks = 600;
  std::chrono::nanoseconds tick{0};
  for (int i = 0; i < kTicks; ++i) {
    for (auto& f : feeds) f->Put(pics[i % 2], clock.NowMs());
    clock.Advance(66ms);
    const auto t = std::chrono::steady_clock::now();
    m->Tick(clock.NowMs());
    tick += std::chrono::steady_clock::now() - t;
  }
  std::vector<uint8_t> a(1920 * 1080 * 3 / 2, 1), b(a.size());
  std::chrono::nanoseconds copy{0};
  for (int i = 0; i < kTicks; ++i) {
    a[i] = static_cast<uint8_t>(i);
    const auto t = std::chrono::steady_clock::now();
    std::memcpy(b.data(), a.data(), a.size());
    copy += std::chrono::steady_clock::now() - t;
  }
  std::printf("compose, 16 cells, 1920x1080: %.3f ms a tick (goal <= 2 ms); one canvas copy %.3f ms; ratio %.2f\n",
              tick.count() / 1e6 / kTicks, copy.count() / 1e6 / kTicks,
              static_cast<double>(tick.count()) / static_cast<double>(copy.count()));
  m->Close();
  for (auto& f : feeds) hub.Release(f);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int warm = argc > 1 ? std::atoi(argv[1]) : 10, window = argc > 2 ? std::atoi(argv[2]) : 60;
  ComposeTime();
  testkit::TempDir dir;
  // Eight different 1280x720 cameras: ffmpeg's test picture and seven colours.
  std::vector<testing::Clip> clips;
  std::vector<std::filesystem::path> files;
  const char* sources[] = {"testsrc", "color=c=red", "color=c=green", "color=c=blue", "testsrc2",
                           "color=c=yellow", "color=c=white", "color=c=gray"};
  for (const char* s : sources) {
    clips.push_back(testing::MakeClip(dir.path(), "H264", 1280, 720, 30, 30, 1500, s));
    if (clips.back().units.empty()) {
      std::fprintf(stderr, "ffmpeg made no clip\n");
      return 1;
    }
  }
  // The same clips at 15 fps in Matroska, which ffmpeg can loop (a raw
  // H.264 input fails its seek back to the start).
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().extension() != ".h264") continue;
    auto mkv = std::filesystem::path(e.path()).replace_extension(".mkv");
    testkit::Run({decode::FindFFmpeg(""), "-hide_banner", "-loglevel", "error", "-y", "-r", "15", "-f", "h264", "-i",
                  e.path().string(), "-c", "copy", mkv.string()});
    files.push_back(mkv);
  }
  std::sort(files.begin(), files.end());
  for (int side : {2, 4}) {
    const Run ours = Ours(side, clips, warm, window);
    const double base = Baseline(side, files, ours, window);
    std::printf("%dx%d of 1280x720 at 1920x1080: mosaic %.3f CPU s/s (settled %lld bit/s, %d fps, %dx%d); "
                "one ffmpeg %.3f CPU s/s; ratio %.2f (goal <= 1.25)\n",
                side, side, ours.cpu_per_s, static_cast<long long>(ours.rate), ours.fps, ours.ow, ours.oh, base,
                ours.cpu_per_s / base);
  }
}
