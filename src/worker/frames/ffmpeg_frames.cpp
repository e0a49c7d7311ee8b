#include "worker/frames/ffmpeg_frames.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include <fmt/format.h>

#include "base/child_process.h"
#include "base/log.h"
#include "vision/decode/find_ffmpeg.h"
#include "vision/decode/line_reader.h"
#include "worker/frames/errors.h"

namespace tavrel::worker {
namespace {

// ffmpeg prints one line per damaged packet; a broken clip logs a few.
constexpr int kLoggedLines = 5;
// How often a deadline of the caller is looked at while frames are read:
// its clock may be a fake one, so a plain timed wait would miss it.
constexpr base::Millis kDeadlinePoll{100};

void Check(bool ok, std::string_view what) {
  if (!ok) throw Error::Detailed(kErrBadFrameRequest, fmt::format(": {}", what));
}

// Logs the first kLoggedLines lines of the child's standard error and
// drops the rest, until the pipe ends (the child is gone).
void DrainStderr(base::ChildProcess& child) {
  decode::LineReader lines;
  int logged = 0;
  auto on_line = [&](std::string_view line) {
    if (line.empty() || logged >= kLoggedLines) return;
    ++logged;
    log::Warn("clip frames: ffmpeg", {{"line", line}});
  };
  uint8_t buf[4096];
  for (ssize_t got; (got = child.ReadErr(buf, sizeof buf)) > 0;) lines.Feed({buf, size_t(got)}, on_line);
  if (auto rest = lines.Rest()) on_line(*rest);
}

// Fills buf from the child's output; false at the end of the output or on a
// short read.
bool ReadPicture(base::ChildProcess& child, std::span<uint8_t> buf) {
  size_t have = 0;
  while (have < buf.size()) {
    const ssize_t got = child.ReadOut(buf.data() + have, buf.size() - have);
    if (got <= 0) return false;
    have += size_t(got);
  }
  return true;
}

}  // namespace

bool FrameSideOK(int64_t side) { return side >= kMinFrameSide && side <= kMaxFrameSide && side % 2 == 0; }

std::vector<std::string> FFmpegFramesArgs(const std::string& file, int w, int h, double start_s, double duration_s,
                                          double fps) {
  return {"-hide_banner", "-loglevel",
          "error",        "-nostdin",
          "-threads",     "2",
          "-ss",          fmt::format("{:.3f}", std::max(start_s, 0.0)),
          "-t",           fmt::format("{:.3f}", duration_s),
          "-i",           file,
          "-vf",          fmt::format("fps={:.3f},scale={}:{}", fps, w, h),
          "-an",          "-f",
          "rawvideo",     "-pix_fmt",
          "rgb24",        "pipe:1"};
}

void FFmpegFrames(const base::Deadline& ctx, const std::string& file, int w, int h, const FrameFn& fn, double start_s,
                  double duration_s, double fps) {
  Check(FrameSideOK(w) && FrameSideOK(h), fmt::format("picture size {}x{}", w, h));
  Check(std::isfinite(fps) && fps > 0, "frame rate");
  Check(std::isfinite(start_s) && std::isfinite(duration_s), "start or duration");
  Check(std::filesystem::path(file).is_absolute(), "relative clip path");
  std::string ffmpeg;
  try {
    ffmpeg = decode::FindFFmpeg("");
  } catch (const Error& e) {
    if (!e.Is(decode::kErrFFmpegNotFound)) throw;
    throw Error(kErrNoFFmpeg);
  }
  std::vector<std::string> argv = FFmpegFramesArgs(file, w, h, start_s, duration_s, fps);
  argv.insert(argv.begin(), ffmpeg);

  // One picture, refilled for every frame.
  img::RGB pic = img::RGB::Black(w, h);
  const std::span<uint8_t> buf = pic.mutable_pix();

  // The child's own stop: requested by the caller's stop, its deadline and
  // every way out of this function; the request kills the child.
  std::stop_source child_stop;
  std::stop_callback follow(ctx.stop(), [&] { child_stop.request_stop(); });
  // Pictures come through a socket pair that hands each one over whole: a
  // 1080p picture is about 6 MB, which even a 1 MiB pipe passes in many
  // writes, each a wake-up of this task and a wait on the pipe's lock.
  base::ChildProcess child(argv,
                           {.pipe_in = false, .out_record_bytes = int(buf.size()), .stop = child_stop.get_token()});
  std::jthread err([&] { DrainStderr(child); });
  std::optional<std::jthread> watch;
  if (ctx.at_ms()) {
    watch.emplace([&](std::stop_token st) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      while (!st.stop_requested()) {
        if (ctx.Passed()) {
          child_stop.request_stop();
          return;
        }
        cv.wait_for(lock, st, ctx.Left(kDeadlinePoll), [] { return false; });
      }
    });
  }
  // Destroyed first: kills the child, so the readers above see the end of
  // its pipes and are joined before the child is reaped.
  struct KillOnExit {
    std::stop_source& s;
    ~KillOnExit() { s.request_stop(); }
  } kill_on_exit{child_stop};

  for (int64_t i = 0; ReadPicture(child, buf); ++i) {
    if (!fn(i, pic)) break;
  }
  child_stop.request_stop();
  child.Wait();

  if (ctx.stop().stop_requested()) throw Error(kErrFramesStopped);
  if (ctx.Passed()) throw Error(kErrFramesTimedOut);
}

}  // namespace tavrel::worker
