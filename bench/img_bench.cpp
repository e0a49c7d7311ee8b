// Picture operations per frame on one core, beside ffmpeg's own conversions
// and scalers of the same frames in the same run (ffmpeg's user CPU per
// frame, less a `-c copy` run of the same input, so reading and writing
// frames and starting the program do not count); FromImage beside
// libturbojpeg's direct RGB decode of the same JPEG; the lock descriptor and
// camera shift. A plain program that prints its figures and ratios.
#include <sys/resource.h>
#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "base/process.h"
#include "streamprobe/find_ffmpeg.h"
#include "testkit/tempdir.h"
#include "vision/img/nv12.h"
#include "vision/img/still.h"
#include "vision/lock/descriptor.h"
#include "vision/lock/shift.h"

namespace tavrel {
namespace {

double ThreadCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

// Mean CPU time of fn(i) in microseconds, over at least `rounds` calls and
// 0.3 s.
double PerCall(int rounds, const std::function<void(int)>& fn) {
  fn(0);  // warm
  const double start = ThreadCpuUs();
  int n = 0;
  while (n < rounds || ThreadCpuUs() - start < 300'000) fn(n++);
  return (ThreadCpuUs() - start) / n;
}

// Mean CPU time in microseconds of a() and of b(), called in turn over at
// least `rounds` rounds and 0.6 s.
std::pair<double, double> Alternating(int rounds, const std::function<void()>& a, const std::function<void()>& b) {
  a();  // warm
  b();
  double ta = 0, tb = 0;
  int n = 0;
  while (n < rounds || ta + tb < 600'000) {
    const double t0 = ThreadCpuUs();
    a();
    const double t1 = ThreadCpuUs();
    b();
    ta += t1 - t0;
    tb += ThreadCpuUs() - t1;
    ++n;
  }
  return {ta / n, tb / n};
}

double ChildrenUserUs() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return double(u.ru_utime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec);
}

void Fail(const std::string& what, const std::string& err) {
  std::fprintf(stderr, "%s failed: %s\n", what.c_str(), err.c_str());
  std::exit(1);
}

// User CPU of one ffmpeg run, microseconds.
double FfmpegUserUs(const std::vector<std::string>& argv) {
  const double before = ChildrenUserUs();
  const auto r = base::RunProcess(argv, {.limit = std::chrono::seconds(300)});
  if (r.exit_code != 0) Fail("ffmpeg", r.err);
  return ChildrenUserUs() - before;
}

base::Bytes ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return base::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Peer {
  std::string ffmpeg;
  std::string input;  // raw frames
  std::string pix_fmt;
  std::string size;
  int frames;

  std::vector<std::string> Base() const {
    return {ffmpeg, "-hide_banner", "-loglevel", "error",    "-nostdin", "-threads", "1",  "-filter_threads",
            "1",    "-f",           "rawvideo",  "-pix_fmt", pix_fmt,    "-s",       size, "-i",
            input};
  }
  // ffmpeg's user CPU per frame for the output arguments, less a copy.
  double PerFrameUs(const std::vector<std::string>& out) const {
    auto run = [&](const std::vector<std::string>& tail) {
      std::vector<std::string> argv = Base();
      argv.insert(argv.end(), tail.begin(), tail.end());
      argv.insert(argv.end(), {"-f", "rawvideo", "-y", "/dev/null"});
      double best = 1e300;
      for (int i = 0; i < 3; ++i) best = std::min(best, FfmpegUserUs(argv));  // least disturbed of three
      return best;
    };
    return (run(out) - run({"-c", "copy"})) / frames;
  }
};

void Row(const char* what, double ours_us, double peer_us) {
  if (peer_us > 0) {
    std::printf("  %-44s tavrel %8.1f us   ffmpeg %8.1f us   ratio %.2f\n", what, ours_us, peer_us, ours_us / peer_us);
  } else {
    std::printf("  %-44s tavrel %8.1f us\n", what, ours_us);
  }
}

int Main() {
  testkit::TempDir dir;
  const std::string ffmpeg = streamprobe::FindFFmpeg("");
  auto make = [&](const std::string& name, const std::string& size, const std::string& fmt, int frames) {
    const std::string path = (dir / name).string();
    const auto r = base::RunProcess(
        {ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc2=s=" + size + ":r=25",
         "-frames:v", std::to_string(frames), "-pix_fmt", fmt, "-f", "rawvideo", "-y", path},
        {.limit = std::chrono::seconds(120)});
    if (r.exit_code != 0) Fail("making " + name, r.err);
    return path;
  };
  constexpr int kSmall = 200, kLarge = 20;
  const Peer nv12{ffmpeg, make("nv12.raw", "640x360", "nv12", kSmall), "nv12", "640x360", kSmall};
  const Peer rgb_small{ffmpeg, make("rgb.raw", "640x360", "rgb24", kSmall), "rgb24", "640x360", kSmall};
  const Peer rgb_large{ffmpeg, make("rgb1080.raw", "1920x1080", "rgb24", kLarge), "rgb24", "1920x1080", kLarge};

  std::vector<img::NV12> nv12_frames;
  std::vector<img::RGB> small_frames, large_frames;
  {
    const base::Bytes all = ReadAll(nv12.input);
    const size_t n = *img::Nv12Bytes(640, 360);
    for (int i = 0; i < kSmall; ++i) {
      nv12_frames.push_back(
          *img::NV12::FromBuffer(640, 360, base::Bytes(all.begin() + i * n, all.begin() + (i + 1) * n)));
    }
    const base::Bytes rgb = ReadAll(rgb_small.input);
    const size_t m = *img::RgbBytes(640, 360);
    for (int i = 0; i < kSmall; ++i) {
      small_frames.push_back(
          *img::RGB::FromPixels(640, 360, base::Bytes(rgb.begin() + i * m, rgb.begin() + (i + 1) * m)));
    }
    const base::Bytes big = ReadAll(rgb_large.input);
    const size_t k = *img::RgbBytes(1920, 1080);
    for (int i = 0; i < kLarge; ++i) {
      large_frames.push_back(
          *img::RGB::FromPixels(1920, 1080, base::Bytes(big.begin() + i * k, big.begin() + (i + 1) * k)));
    }
  }
  auto nv12_at = [&](int i) -> const img::NV12& { return nv12_frames[size_t(i % kSmall)]; };
  auto small_at = [&](int i) -> const img::RGB& { return small_frames[size_t(i % kSmall)]; };
  volatile size_t sink = 0;

  std::printf("per frame, one core (ffmpeg: -threads 1, user CPU less a -c copy run):\n");
  Row("NV12 640x360 -> RGB", PerCall(kSmall, [&](int i) { sink = sink + nv12_at(i).RGB().pix().size(); }),
      nv12.PerFrameUs({"-pix_fmt", "rgb24"}));
  Row("NV12 640x360 -> YCbCr(320), full range",
      PerCall(kSmall, [&](int i) { sink = sink + nv12_at(i).YCbCr(320).y.size(); }),
      nv12.PerFrameUs({"-vf", "scale=320:180:flags=bilinear:out_range=full", "-pix_fmt", "yuvj420p"}));
  Row("Resize RGB 1920x1080 -> 640x360 (box)",
      PerCall(kLarge, [&](int i) { sink = sink + large_frames[size_t(i % kLarge)].Resize(640, 360).pix().size(); }),
      rgb_large.PerFrameUs({"-vf", "scale=640:360:flags=area"}));
  Row("Resize RGB 640x360 -> 320x180 (bilinear)",
      PerCall(kSmall, [&](int i) { sink = sink + small_at(i).Resize(320, 180).pix().size(); }),
      rgb_small.PerFrameUs({"-vf", "scale=320:180:flags=bilinear"}));
  const img::Affine face{0.4, -0.1, 200, 0.1, 0.4, 100};
  Row("Warp RGB 640x360 -> 112x112 (peer: bilinear scale)",
      PerCall(kSmall, [&](int i) { sink = sink + small_at(i).Warp(face, 112, 112).pix().size(); }),
      rgb_small.PerFrameUs({"-vf", "scale=112:112:flags=bilinear"}));
  Row("Luma RGB 640x360 (peer: rgb24 -> gray)",
      PerCall(kSmall, [&](int i) { sink = sink + small_at(i).Luma().size(); }),
      rgb_small.PerFrameUs({"-pix_fmt", "gray"}));

  // A 1920x1080 4:2:0 JPEG, as snapshots come.
  const std::string jpeg_path = (dir / "frame.jpg").string();
  {
    const auto r = base::RunProcess(
        {ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc2=s=1920x1080",
         "-frames:v", "1", "-pix_fmt", "yuvj420p", "-q:v", "3", "-y", jpeg_path},
        {.limit = std::chrono::seconds(60)});
    if (r.exit_code != 0) Fail("making the JPEG", r.err);
  }
  const base::Bytes jpeg = ReadAll(jpeg_path);
  tjhandle tj = tjInitDecompress();
  base::Bytes direct(size_t(1920) * 1080 * 3);
  // Call for call in turn, so that both see the same load of the machine.
  const auto [tj_us, ours_us] = Alternating(
      20, [&] { tjDecompress2(tj, jpeg.data(), jpeg.size(), direct.data(), 1920, 0, 1080, TJPF_RGB, 0); },
      [&] { sink = sink + img::FromImage(jpeg, 4'000'000)->pix().size(); });
  tjDestroy(tj);
  std::printf("\nFromImage of a 1920x1080 4:2:0 JPEG (calls in turn):\n");
  std::printf("  tavrel %8.1f us   libturbojpeg RGB decode %8.1f us   ratio %.2f\n", ours_us, tj_us, ours_us / tj_us);

  std::printf("\nlock measurements (640x360):\n");
  const lock::Luma luma = lock::LumaOf(small_frames[0]);
  Row("Descriptor of one box",
      PerCall(2000,
              [&](int i) {
                sink = sink + lock::Descriptor(luma, 0.1f + 0.0001f * float(i % 100), 0.2f, 0.4f, 0.6f).size();
              }),
      0);
  const lock::Edges ref = lock::EdgesOf(luma);
  Row("EdgesOf", PerCall(200, [&](int) { sink = sink + lock::EdgesOf(luma).v.size(); }), 0);
  Row("shift, still camera", PerCall(200, [&](int) { sink = sink + size_t(lock::Shift(ref, ref, 16).sx); }), 0);
  const img::RGB moved_rgb = small_frames[0].Crop(img::Rect{40, 36, 640, 360}).Resize(640, 360);
  const lock::Edges moved = lock::EdgesOf(lock::LumaOf(moved_rgb));
  const lock::Edges other = lock::EdgesOf(lock::LumaOf(small_frames[100]));
  Row("shift, camera moved", PerCall(50, [&](int) { sink = sink + size_t(lock::Shift(ref, moved, 16).sx); }), 0);
  Row("shift, another scene (worst case)",
      PerCall(50, [&](int) { sink = sink + size_t(lock::Shift(ref, other, 16).sx); }), 0);
  return 0;
}

}  // namespace
}  // namespace tavrel

int main() { return tavrel::Main(); }
