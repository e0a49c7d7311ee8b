#include "vision/decode/ffmpeg_args.h"

namespace tavrel::decode {

std::vector<std::string> FFmpegArgs(const ArgsInput& in) {
  // Lowest delay: no probing, no buffering, one picture out per packet in.
  std::vector<std::string> a = {in.program, "-hide_banner",     "-loglevel", "error",
                                "-nostdin", "-flags",           "low_delay", "-probesize",
                                "32",       "-analyzeduration", "0"};
  if (in.hw == "none") {
    a.insert(a.end(), {"-thread_type", "slice"});  // frame threads would hold pictures back
    // Two for H.265, whose rows are shared out per picture: fed one packet
    // at a time, the pool sleeps between pictures and each picture wakes
    // every thread, which costs more than more threads save. H.264 pictures
    // of one slice measured cheaper with ffmpeg's own count.
    if (in.codec != "H264") a.insert(a.end(), {"-threads", "2"});
  } else {
    a.insert(a.end(), {"-hwaccel", in.hw});
  }
  a.insert(a.end(), {"-f", in.codec == "H264" ? "h264" : "hevc", "-i", "pipe:0", "-an", "-sn"});
  std::string graph = "[0:v]";
  if (in.skip_first > 0) graph += "select=gte(n\\," + std::to_string(in.skip_first) + "),";
  graph += "scale=" + std::to_string(in.width) + ":" + std::to_string(in.height) + ":flags=fast_bilinear";
  graph += ",split=2[o][i];[i]scale=2:2:flags=neighbor,format=gray[t]";
  // One filter thread: the graph's slice threads cost a wake-up each per
  // picture, more than the scaling they share out at these sizes.
  a.insert(a.end(), {"-filter_complex_threads", "1", "-filter_complex", graph});
  a.insert(a.end(), {"-map", "[o]", "-pix_fmt", in.pix_fmt, "-fps_mode", "passthrough", "-avioflags", "direct",
                     "-threads", "1", "-f", "rawvideo", "pipe:1"});
  a.insert(a.end(), {"-map", "[t]", "-fps_mode", "passthrough", "-avioflags", "direct", "-threads", "1", "-f",
                     "framecrc", "pipe:2"});
  return a;
}

}  // namespace tavrel::decode
