#include "worker/media/ffmpeg_runner.h"

#include "base/process.h"
#include "streamprobe/find_ffmpeg.h"

namespace tavrel::worker {

FFmpegRunner& FFmpegRunner::Shared() {
  static FFmpegRunner runner;
  return runner;
}

std::vector<std::string> FFmpegRunner::Argv(const std::vector<std::string>& args) {
  std::string program;
  try {
    program = streamprobe::FindFFmpeg("");
  } catch (const std::exception&) {
    throw Error(kErrFFmpegMissing);
  }
  std::vector<std::string> argv = {program, "-hide_banner", "-loglevel", "error", "-nostdin"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

FFmpegRunner::Place::Place(FFmpegRunner& r, std::stop_token stop) : r_(r) {
  std::unique_lock lock(r_.mu_);
  if (!r_.cv_.wait_for(lock, stop, r_.wait_, [&] { return r_.free_ > 0; })) {
    if (stop.stop_requested()) throw Error("process: cancelled");
    throw Error(kErrFFmpegBusy);
  }
  --r_.free_;
}

FFmpegRunner::Place::~Place() {
  {
    std::lock_guard lock(r_.mu_);
    ++r_.free_;
  }
  r_.cv_.notify_one();
}

base::Bytes FFmpegRunner::Run(std::stop_token stop, const base::Bytes* input, const std::vector<std::string>& args) {
  std::vector<std::string> argv = Argv(args);
  if (input != nullptr) std::erase(argv, "-nostdin");
  Place place(*this, stop);
  base::ProcessResult run = base::RunProcess(
      argv, {.input = input, .limit = limit_, .stop = stop, .max_out = kMaxOutput, .keep_err = false});
  if (run.exit_code != 0) throw Error("ffmpeg exited with status " + std::to_string(run.exit_code));
  if (run.out.empty()) throw Error("ffmpeg made nothing");
  return std::move(run.out);
}

int FFmpegRunner::Stream(std::stop_token stop, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                         const std::function<bool(std::span<const uint8_t>)>& out) {
  const std::vector<std::string> argv = Argv(args);
  Place place(*this, stop);
  return base::RunProcess(argv, {.limit = limit, .stop = stop, .keep_err = false, .on_out = out}).exit_code;
}

}  // namespace tavrel::worker
