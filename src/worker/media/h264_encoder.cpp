#include "worker/media/h264_encoder.h"

#include <set>

#include "base/process.h"
#include "vision/decode/listed_encoders.h"

namespace tavrel::worker {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> RunFor10s(const std::vector<std::string>& argv) {
  try {
    base::ProcessResult r = base::RunProcess(argv, {.limit = 10s, .max_out = 1 << 20, .keep_err = false});
    if (r.exit_code != 0) return std::nullopt;
    return std::string(r.out.begin(), r.out.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

const std::vector<std::string_view>& Preference(std::string_view os) {
  static const std::vector<std::string_view> windows = {"h264_mf",  "h264_qsv",    "h264_nvenc",
                                                        "h264_amf", "libopenh264", "libx264"};
  static const std::vector<std::string_view> darwin = {"h264_videotoolbox", "libopenh264", "libx264"};
  static const std::vector<std::string_view> other = {"libopenh264", "h264_vaapi", "libx264"};
  if (os == "windows") return windows;
  if (os == "darwin") return darwin;
  return other;
}

}  // namespace

std::vector<std::string> H264Candidates(std::string_view os, std::string_view encoders) {
  const std::vector<std::string> all = decode::ListedVideoEncoders(encoders);
  const std::set<std::string, std::less<>> listed(all.begin(), all.end());
  std::vector<std::string> out;
  for (std::string_view name : Preference(os)) {
    if (listed.contains(name)) out.emplace_back(name);
  }
  return out;
}

std::string PickH264(std::string_view os, std::string_view encoders) {
  auto all = H264Candidates(os, encoders);
  return all.empty() ? std::string() : all.front();
}

std::vector<std::string> EncoderArgs(const std::string& name) {
  if (name == "h264_mf") return {"-c:v", "h264_mf", "-b:v", "4M", "-pix_fmt", "nv12"};
  if (name == "libx264") return {"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p"};
  if (name == "h264_vaapi") {
    return {"-vaapi_device", "/dev/dri/renderD128", "-vf", "format=nv12,hwupload", "-c:v", "h264_vaapi", "-b:v", "4M"};
  }
  if (name == "h264_videotoolbox") {
    return {"-c:v", "h264_videotoolbox", "-b:v", "4M", "-allow_sw", "1", "-pix_fmt", "yuv420p"};
  }
  return {"-c:v", name, "-b:v", "4M", "-pix_fmt", "yuv420p"};
}

std::string_view OsName() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

H264Encoders::H264Encoders(std::string os, Runner run)
    : os_(std::move(os)), run_(run ? std::move(run) : Runner(RunFor10s)) {}

H264Encoders& H264Encoders::Shared() {
  static H264Encoders encoders;
  return encoders;
}

std::string H264Encoders::Encoder(const std::string& ffmpeg) {
  {
    std::lock_guard lock(mu_);
    if (auto it = chosen_.find(ffmpeg); it != chosen_.end()) return it->second;
  }
  // Probed without the lock: two first calls may both probe, the later
  // result wins.
  const std::optional<std::string> list = run_({ffmpeg, "-hide_banner", "-encoders"});
  if (!list) return "";
  const std::vector<std::string> candidates = H264Candidates(os_, *list);
  std::optional<std::string> chosen;
  if (candidates.empty()) chosen = "";
  for (const std::string& name : candidates) {
    // The test encode runs the encoder as a conversion would, so a listed
    // encoder without its device is never chosen.
    std::vector<std::string> argv = {ffmpeg, "-hide_banner", "-loglevel", "error", "-nostdin",
                                     "-f",   "lavfi",        "-i",        "color=s=64x64:d=0.1"};
    for (std::string& a : EncoderArgs(name)) argv.push_back(std::move(a));
    argv.insert(argv.end(), {"-f", "null", "-"});
    if (run_(argv)) {
      chosen = name;
      break;
    }
  }
  if (!chosen) return "";
  std::lock_guard lock(mu_);
  chosen_[ffmpeg] = *chosen;
  return *chosen;
}

}  // namespace tavrel::worker
