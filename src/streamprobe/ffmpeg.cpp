#include <cctype>

#include "live/errors.h"
#include "vision/decode/find_ffmpeg.h"
#include "streamprobe/probe.h"
#include "base/process.h"

namespace tavrel::streamprobe {

Decoded FFmpeg(std::stop_token stop, const std::string& codec, const std::vector<live::Frame>& sample) {
  std::string ffmpeg;
  try {
    ffmpeg = decode::FindFFmpeg("");
  } catch (const Error& e) {
    throw live::ErrorWithDetail(kErrNoDecoder, e.what());
  }
  base::Bytes input;
  for (const auto& f : sample)
    if (f.data) input.insert(input.end(), f.data->begin(), f.data->end());
  const std::vector<std::string> argv = {ffmpeg, "-hide_banner", "-loglevel", "error", "-f", codec == "H264" ? "h264" : "hevc",
                                         "-i", "pipe:0", "-vf", "scale=32:18", "-f", "rawvideo", "-pix_fmt", "yuv420p", "pipe:1"};
  base::ProcessResult run;
  try {
    run = base::RunProcess(argv, {.input = &input, .limit = std::chrono::seconds(20), .stop = stop});
  } catch (const Error& e) {
    throw Error(std::string("streamprobe: ffmpeg: ") + e.what());
  }
  if (run.exit_code != 0) {
    std::string line = run.err.substr(0, run.err.find('\n'));
    while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
    while (!line.empty() && isspace(static_cast<unsigned char>(line.front()))) line.erase(0, 1);
    throw Error(line.empty() ? "streamprobe: ffmpeg exited with status " + std::to_string(run.exit_code) : line);
  }
  return CountPictures(run.out, 32, 18);
}

}  // namespace tavrel::streamprobe
