// The hub's one way of running ffmpeg for pictures: the program found by
// absolute path, fixed leading arguments, input from memory or the null
// device, a time limit, output bounded at 32 MiB, its error output dropped.
// At most kMaxRuns run at once in the whole hub, because viewers start
// them; a run that finds no free place within its wait is refused busy.
//
// Threads: any; Run blocks its caller for the wait and the run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"

namespace tavrel::worker {

// No ffmpeg program was found (the finder's own error is not passed on).
inline constexpr Sentinel kErrFFmpegMissing{"worker: ffmpeg is not installed"};
// Every place was taken for the whole wait.
inline constexpr Sentinel kErrFFmpegBusy{"worker: too many pictures are being made; try again"};

class FFmpegRunner {
 public:
  static constexpr int kMaxRuns = 4;
  static constexpr size_t kMaxOutput = 32 << 20;
  static constexpr std::chrono::milliseconds kLimit{15'000};
  static constexpr std::chrono::milliseconds kWait{10'000};

  explicit FFmpegRunner(int places = kMaxRuns, std::chrono::milliseconds wait = kWait,
                        std::chrono::milliseconds limit = kLimit)
      : free_(places), wait_(wait), limit_(limit) {}

  // The hub's runner, shared by every caller of the process.
  static FFmpegRunner& Shared();

  // Runs ffmpeg with "-hide_banner -loglevel error -nostdin" and then
  // args; with input, every "-nostdin" is dropped and the bytes are its
  // standard input. Returns its standard output. Throws kErrFFmpegMissing,
  // kErrFFmpegBusy, the runner's errors (a start failure, "process: time
  // limit reached", "process: cancelled", "too much output"), "ffmpeg
  // exited with status N" and "ffmpeg made nothing".
  base::Bytes Run(std::stop_token stop, const base::Bytes* input, const std::vector<std::string>& args);

  // Like Run without input, under its own time limit, with standard output
  // handed to out piece by piece as it comes (false from out ends the run).
  // Returns the exit status; the caller judges it and an empty output.
  // Throws kErrFFmpegMissing, kErrFFmpegBusy and the runner's errors.
  int Stream(std::stop_token stop, const std::vector<std::string>& args, std::chrono::milliseconds limit,
             const std::function<bool(std::span<const uint8_t>)>& out);

 private:
  // One of the places, held for a run; waits as Run says.
  class Place {
   public:
    Place(FFmpegRunner& r, std::stop_token stop);
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

   private:
    FFmpegRunner& r_;
  };
  // The program and the fixed leading arguments, then args.
  static std::vector<std::string> Argv(const std::vector<std::string>& args);

  std::mutex mu_;
  std::condition_variable_any cv_;
  int free_;  // guarded by mu_
  const std::chrono::milliseconds wait_;
  const std::chrono::milliseconds limit_;
};

}  // namespace tavrel::worker
