// Pictures of a stretch of a clip file, decoded by an ffmpeg child process
// straight to packed RGB at a given size and rate.
//
// Runs on the caller's task: the pictures are read and handed over there;
// one reader of the child's standard error runs beside it so the child
// never blocks on a full pipe. The child is killed and reaped before
// FFmpegFrames returns, whichever way it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "vision/img/rgb.h"

namespace tavrel::worker {

// Picture sides FFmpegFrames accepts (even, so every scaler takes them; at
// most 4096, so a picture's bytes stay far from any overflow).
inline constexpr int kMinFrameSide = 16;
inline constexpr int kMaxFrameSide = 4096;
bool FrameSideOK(int64_t side);

// Called with each picture's index (from 0) and the picture, which is
// valid only during the call (its buffer is refilled for the next). Return
// false when enough frames were read; an exception ends the reading and is
// rethrown.
using FrameFn = std::function<bool(int64_t index, const img::RGB& pic)>;

// ffmpeg's arguments after the program: input seek to max(start, 0), the
// duration, the file, fps and scale to w x h, no audio, raw rgb24 on
// standard output, 2 threads.
std::vector<std::string> FFmpegFramesArgs(const std::string& file, int w, int h, double start_s, double duration_s,
                                          double fps);

// Decodes duration_s seconds of `file` (an absolute path) from start_s at
// fps pictures a second, scaled to w x h, calling fn per picture. The end of
// ffmpeg's output, a short last picture included, ends the reading without
// an error; ffmpeg's exit status is not looked at.
//
// Throws kErrNoFFmpeg when ffmpeg cannot be found; kErrBadFrameRequest for
// sides that fail FrameSideOK, a rate that is not above 0, a start or
// duration that is not finite, or a relative path; the child's start error;
// fn's exception; kErrFramesStopped when ctx's stop was requested and
// kErrFramesTimedOut when its deadline passed (after fn asked to stop too).
void FFmpegFrames(const base::Deadline& ctx, const std::string& file, int w, int h, const FrameFn& fn, double start_s,
                  double duration_s, double fps);

}  // namespace tavrel::worker
