// What the frame-reading benchmarks compare against: the process's and its
// children's CPU time, and ffmpeg decoding the same window through the same
// filter to its null output (the reading's own argv with the pipe swapped
// out), run to its end.
#pragma once

#include <sys/resource.h>
#include <sys/time.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/process.h"
#include "vision/decode/find_ffmpeg.h"
#include "worker/frames/ffmpeg_frames.h"

namespace tavrel::bench {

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
