#include "live/mosaic_encoder_args.h"

#include <algorithm>

#include <fmt/format.h>

namespace tavrel::live {

std::vector<std::string> MosaicEncArgs(const MosaicEncSettings& s) {
  const std::string r = std::to_string(s.rate);
  const std::string buffer = std::to_string(std::max<int64_t>(s.rate / 2, 64000));
  const std::string gop = std::to_string(s.fps * 10);
  std::vector<std::string> a = {"-hide_banner", "-loglevel",
                                "error",        "-nostdin",
                                "-f",           "rawvideo",
                                "-pix_fmt",     "nv12",
                                "-s",           fmt::format("{}x{}", s.w, s.h),
                                "-framerate",   std::to_string(s.fps),
                                "-i",           "pipe:0",
                                "-an"};
  const auto add = [&a](std::initializer_list<std::string> more) { a.insert(a.end(), more); };
  const bool scaled = s.ow != s.w || s.oh != s.h;
  const std::string scale = fmt::format("scale={}:{}:flags=fast_bilinear", s.ow, s.oh);
  if (s.enc == "libx264") {
    add({"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "main", "-b:v", r, "-maxrate",
         r, "-bufsize", buffer});
  } else if (s.enc == "h264_amf") {
    add({"-c:v", "h264_amf", "-usage", "ultralowlatency", "-profile:v", "main", "-b:v", r, "-maxrate", r});
  } else if (s.enc == "h264_qsv") {
    add({"-c:v", "h264_qsv", "-preset", "veryfast", "-look_ahead", "0", "-async_depth", "1", "-profile:v", "main",
         "-b:v", r, "-maxrate", r});
  } else if (s.enc == "h264_nvenc") {
    add({"-c:v", "h264_nvenc", "-preset", "p1", "-tune", "ull", "-zerolatency", "1", "-rc", "cbr", "-profile:v", "main",
         "-b:v", r, "-maxrate", r, "-bufsize", buffer});
  } else if (s.enc == "h264_vaapi") {
    const std::string upload = "format=nv12,hwupload";
    add({"-vaapi_device", "/dev/dri/renderD128", "-vf", scaled ? scale + "," + upload : upload, "-c:v", "h264_vaapi",
         "-profile:v", "main", "-b:v", r, "-maxrate", r});
  } else if (s.enc == "h264_videotoolbox") {
    add({"-c:v", "h264_videotoolbox", "-flags", "+low_delay", "-realtime", "1", "-prio_speed", "1", "-allow_sw", "1",
         "-profile:v", "main", "-b:v", r, "-maxrate", std::to_string(s.rate * 3 / 2)});
  } else {
    add({"-c:v", s.enc, "-b:v", r});
  }
  if (scaled && s.enc != "h264_vaapi") add({"-vf", scale});
  add({"-bf", "0", "-g", gop, "-keyint_min", gop, "-fps_mode", "passthrough", "-flush_packets", "1", "-avioflags",
       "direct", "-flvflags", "no_metadata+no_sequence_end+no_duration_filesize", "-f", "flv", "pipe:1"});
  return a;
}

}  // namespace tavrel::live
