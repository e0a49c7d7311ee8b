#include "worker/ffmpeg_runner.h"

#include "base/process.h"
#include "streamprobe/find_ffmpeg.h"

namespace tavrel::worker {

FFmpegRunner& FFmpegRunner::Shared() {
  static FFmpegRunner runner;
  return runner;
}

base::Bytes FFmpegRunner::Run(std::stop_token stop, const base::Bytes* input, const std::vector<std::string>& args) {
  std::string program;
  try {
    program = streamprobe::FindFFmpeg("");
  } catch (const std::exception&) {
    throw Error(kErrFFmpegMissing);
  }
  std::vector<std::string> argv = {program, "-hide_banner", "-loglevel", "error", "-nostdin"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (input != nullptr) std::erase(argv, "-nostdin");

  {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, stop, wait_, [&] { return free_ > 0; })) {
      if (stop.stop_requested()) throw Error("process: cancelled");
      throw Error(kErrFFmpegBusy);
    }
    --free_;
  }
  struct Release {
    FFmpegRunner& r;
    ~Release() {
      {
        std::lock_guard lock(r.mu_);
        ++r.free_;
      }
      r.cv_.notify_one();
    }
  } release{*this};

  base::ProcessResult run = base::RunProcess(
      argv, {.input = input, .limit = limit_, .stop = stop, .max_out = kMaxOutput, .keep_err = false});
  if (run.exit_code != 0) throw Error("ffmpeg exited with status " + std::to_string(run.exit_code));
  if (run.out.empty()) throw Error("ffmpeg made nothing");
  return std::move(run.out);
}

}  // namespace tavrel::worker
