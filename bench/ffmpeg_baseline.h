// The frame-reading benchmarks' kit: their clips, a pose estimator's
// stand-in, and what they compare against: the process's and its children's
// CPU time, and ffmpeg decoding the same window through the same filter to
// its null output (the reading's own argv with the pipe swapped out), run to
// its end.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/process.h"
#include "vision/decode/find_ffmpeg.h"
#include "vision/img/rect.h"
#include "vision/pose/keypoints.h"
#include "worker/frames/ffmpeg_frames.h"

namespace tavrel::bench {

// Encodes seconds of a lavfi source to H.264 in file, a keyframe every gop
// frames; aborts when ffmpeg fails, since the benchmark has nothing to read.
inline void EncodeTestClip(const std::string& source, int seconds, int gop, const std::string& file) {
  const auto run = base::RunProcess(
      {decode::FindFFmpeg(""), "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i", source, "-t",
       std::to_string(seconds), "-c:v", "libx264", "-g", std::to_string(gop), "-pix_fmt", "yuv420p", "-y", file},
      {.limit = std::chrono::minutes(5)});
  if (run.exit_code != 0) std::abort();
}

// Keypoints spread over the box, for a pose estimator's stand-in.
inline vision::pose::Keypoints FakeKeypoints(const img::Rect& b) {
  vision::pose::Keypoints k{};
  for (size_t i = 0; i < k.size(); ++i)
    k[i] = {b.x0 + (b.x1 - b.x0) * float(i % 3) / 2, b.y0 + (b.y1 - b.y0) * float(i) / 17, 0.8f};
  return k;
}

// User plus system seconds of RUSAGE_SELF or RUSAGE_CHILDREN.
inline double CpuSeconds(int who) {
  rusage r{};
  getrusage(who, &r);
  const auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(r.ru_utime) + s(r.ru_stime);
}

// Runs ffmpeg once over the window to `-f null`; false when it failed.
inline bool FFmpegNull(const std::string& file, int w, int h, double start_s, double duration_s, double fps) {
  std::vector<std::string> argv = worker::FFmpegFramesArgs(file, w, h, start_s, duration_s, fps);
  argv.resize(argv.size() - 5);  // "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"
  argv.insert(argv.end(), {"-pix_fmt", "rgb24", "-f", "null", "-"});
  argv.insert(argv.begin(), decode::FindFFmpeg(""));
  return base::RunProcess(argv, {.limit = std::chrono::minutes(2)}).exit_code == 0;
}

}  // namespace tavrel::bench
