// The cost of an event snapshot, CPU per picture, beside ffmpeg on the same
// 50 frames in the same run: an HD frame (NV12 3840x2160) stored as a JPEG
// of at most 1920 pixels at quality 82, and an SD frame (RGB 640x360) at
// quality 80, each written to disk as the engine writes it. ffmpeg's CPU is
// its rusage as a child. A plain program that prints figures and ratios.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "analysis/pictures.h"
#include "base/process.h"
#include "testkit/tempdir.h"
#include "vision/decode/find_ffmpeg.h"

namespace tavrel::analysis {
namespace {

constexpr int kFrames = 50;

double Cpu(int who) {
  rusage r{};
  getrusage(who, &r);
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

base::ProcessResult Run(const std::vector<std::string>& argv, const base::Bytes* input = nullptr) {
  auto r = base::RunProcess(argv, {.input = input, .limit = std::chrono::minutes(5)});
  if (r.exit_code != 0 || r.out.empty()) {
    std::fprintf(stderr, "%s failed: %s\n", argv.back().c_str(), r.err.c_str());
    std::exit(1);
  }
  return r;
}

// kFrames moving test frames from ffmpeg's own source, as raw pixels.
base::Bytes Frames(const std::string& ffmpeg, const char* size, const char* pix_fmt) {
  return Run({ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
              std::string("testsrc2=size=") + size + ":rate=25", "-frames:v", std::to_string(kFrames), "-pix_fmt",
              pix_fmt, "-f", "rawvideo", "-"})
      .out;
}

// The raw frames cut into pictures of `each` bytes.
template <class Make>
auto Split(const base::Bytes& raw, size_t each, Make make) {
  std::vector<decltype(make(base::Bytes{}))> out;
  for (size_t at = 0; at + each <= raw.size(); at += each) out.push_back(make(base::Bytes(&raw[at], &raw[at] + each)));
  return out;
}

// CPU ms per picture of ffmpeg encoding the frames to MJPEG.
double Ffmpeg(const std::string& ffmpeg, const base::Bytes& raw, const char* size, const char* pix_fmt,
              const char* scale) {
  std::vector<std::string> argv = {ffmpeg,     "-hide_banner", "-loglevel", "error", "-f", "rawvideo",
                                   "-pix_fmt", pix_fmt,        "-s",        size,    "-i", "-"};
  if (scale != nullptr) argv.insert(argv.end(), {"-vf", scale});
  argv.insert(argv.end(), {"-c:v", "mjpeg", "-f", "image2pipe", "-"});
  const double before = Cpu(RUSAGE_CHILDREN);
  Run(argv, &raw);
  return (Cpu(RUSAGE_CHILDREN) - before) * 1000 / kFrames;
}

struct Ours {
  double cpu_ms = 0;
  double wall_ms = 0;
  size_t bytes = 0;
};

// CPU and wall ms per picture of Snapshot, each frame a new event's file.
template <class Take>
Ours Snapshots(const std::filesystem::path& dir, Take take) {
  Ours out;
  const double before = Cpu(RUSAGE_SELF);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kFrames; ++i) {
    store::Event row{.id = "evt_" + std::to_string(1000 + i), .start_ms = 1'798'759'800'000};
    take(row, i);
    if (row.snapshot.empty()) {
      std::fprintf(stderr, "snapshot %d not written\n", i);
      std::exit(1);
    }
    out.bytes += std::filesystem::file_size(dir / row.snapshot);
  }
  out.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / kFrames;
  out.cpu_ms = (Cpu(RUSAGE_SELF) - before) * 1000 / kFrames;
  out.bytes /= kFrames;
  return out;
}

int Main() {
  const std::string ffmpeg = decode::FindFFmpeg("");
  testkit::TempDir dir;

  const base::Bytes hd_raw = Frames(ffmpeg, "3840x2160", "nv12");
  const auto hd = Split(hd_raw, *img::Nv12Bytes(3840, 2160),
                        [](base::Bytes b) { return *img::NV12::FromBuffer(3840, 2160, std::move(b)); });
  const base::Bytes sd_raw = Frames(ffmpeg, "640x360", "rgb24");
  const auto sd = Split(sd_raw, *img::RgbBytes(640, 360),
                        [](base::Bytes b) { return *img::RGB::FromPixels(640, 360, std::move(b)); });

  const Ours hd_ours =
      Snapshots(dir.path(), [&](store::Event& row, int i) { Snapshot(dir.path(), row, nullptr, &hd[size_t(i)]); });
  const double hd_ffmpeg = Ffmpeg(ffmpeg, hd_raw, "3840x2160", "nv12", "scale=1920:1080");
  const Ours sd_ours =
      Snapshots(dir.path(), [&](store::Event& row, int i) { Snapshot(dir.path(), row, &sd[size_t(i)], nullptr); });
  const double sd_ffmpeg = Ffmpeg(ffmpeg, sd_raw, "640x360", "rgb24", nullptr);

  std::printf("event snapshot, CPU per picture over %d frames (ffmpeg: its rusage as a child)\n", kFrames);
  std::printf(
      "  HD NV12 3840x2160 -> JPEG 1920x1080 q82: ours %.2f ms CPU (%.2f ms wall, %zu bytes), "
      "ffmpeg scale+mjpeg %.2f ms CPU, ratio %.2f (goal <= 0.70)\n",
      hd_ours.cpu_ms, hd_ours.wall_ms, hd_ours.bytes, hd_ffmpeg, hd_ours.cpu_ms / hd_ffmpeg);
  std::printf(
      "  SD RGB 640x360 -> JPEG q80:            ours %.2f ms CPU (%.2f ms wall, %zu bytes), "
      "ffmpeg mjpeg %.2f ms CPU, ratio %.2f\n",
      sd_ours.cpu_ms, sd_ours.wall_ms, sd_ours.bytes, sd_ffmpeg, sd_ours.cpu_ms / sd_ffmpeg);
  return 0;
}

}  // namespace
}  // namespace tavrel::analysis

int main() { return tavrel::analysis::Main(); }
