// Real streams for the peer tests and the benchmark: test pictures encoded
// by ffmpeg at test time, cut into access units as a camera stream would
// deliver them, and ffmpeg's own scaling of the same stream as the oracle.
#pragma once

#include <string>
#include <vector>

#include "base/process.h"
#include "codec/test_streams.h"
#include "vision/decode/decoder.h"
#include "vision/decode/find_ffmpeg.h"

namespace tavrel::decode::testing {

struct Stream {
  std::string codec;            // "H264" or "H265"
  base::Bytes annexb;           // the whole elementary stream
  std::vector<Packet> packets;  // one per access unit, 3600 ticks apart
};

// The access unit's units behind 4-byte start codes as packet `index` of a
// 25 fps stream, a key frame when a decoder can start at it.
inline Packet PacketOf(const std::string& codec_name, const codec::testing::AccessUnit& au, size_t index) {
  const codec::Codec c = codec_name == "H264" ? codec::Codec::kH264 : codec::Codec::kH265;
  auto data = std::make_shared<base::Bytes>();
  for (codec::ByteView unit : au) {
    data->insert(data->end(), {0, 0, 0, 1});
    data->insert(data->end(), unit.begin(), unit.end());
  }
  const bool key = codec::IsRandomAccess(c, *data);
  return {codec_name, std::move(data), uint32_t(index * 3600), key};
}

inline std::vector<Packet> Packets(const std::string& codec_name, const base::Bytes& annexb) {
  const codec::Codec c = codec_name == "H264" ? codec::Codec::kH264 : codec::Codec::kH265;
  std::vector<Packet> packets;
  for (const auto& au : codec::testing::AccessUnits(c, annexb))
    packets.push_back(PacketOf(codec_name, au, packets.size()));
  return packets;
}

// testsrc2 at 25 pictures a second, an IDR picture every 25, no B-frames.
inline Stream Encode(const std::string& codec_name, const std::string& size, int frames) {
  std::vector<std::string> argv = {FindFFmpeg(""), "-hide_banner",
                                   "-loglevel",    "error",
                                   "-f",           "lavfi",
                                   "-i",           "testsrc2=size=" + size + ":rate=25",
                                   "-frames:v",    std::to_string(frames),
                                   "-pix_fmt",     "yuv420p"};
  if (codec_name == "H264") {
    argv.insert(argv.end(), {"-c:v", "libx264", "-bf", "0", "-g", "25", "-f", "h264", "pipe:1"});
  } else {
    argv.insert(argv.end(),
                {"-c:v", "libx265", "-x265-params",
                 "log-level=error:bframes=0:keyint=25:min-keyint=25:scenecut=0:open-gop=0", "-f", "hevc", "pipe:1"});
  }
  const base::ProcessResult run = base::RunProcess(argv, {.limit = std::chrono::seconds(120)});
  if (run.exit_code != 0) throw Error("encode: " + run.err);
  return {codec_name, run.out, Packets(codec_name, run.out)};
}

// `seconds` of a lavfi source at 25 fps with two B-frames, a keyframe
// every `gop` pictures, as `codec` ("H264" or "H265").
inline Stream EncodeLavfi(const std::string& source, int seconds, const std::string& codec = "H264", int gop = 25) {
  const bool h265 = codec == "H265";
  const std::vector<std::string> argv = {FindFFmpeg(""),
                                         "-hide_banner",
                                         "-loglevel",
                                         "error",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         source,
                                         "-t",
                                         std::to_string(seconds),
                                         "-pix_fmt",
                                         "yuv420p",
                                         "-c:v",
                                         h265 ? "libx265" : "libx264",
                                         h265 ? "-x265-params" : "-x264-params",
                                         h265 ? "log-level=error:bframes=2" : "bframes=2",
                                         "-g",
                                         std::to_string(gop),
                                         "-f",
                                         h265 ? "hevc" : "h264",
                                         "pipe:1"};
  const base::ProcessResult run = base::RunProcess(argv, {.limit = std::chrono::seconds(120)});
  if (run.exit_code != 0) throw Error("encode: " + run.err);
  return {codec, run.out, Packets(codec, run.out)};
}

// ffmpeg's own decoding and scaling of the stream, one buffer per picture.
inline std::vector<base::Bytes> Oracle(const Stream& s, int64_t w, int64_t h, const std::string& pix_fmt) {
  const std::vector<std::string> argv = {
      FindFFmpeg(""), "-hide_banner",
      "-loglevel",    "error",
      "-f",           s.codec == "H264" ? "h264" : "hevc",
      "-i",           "pipe:0",
      "-vf",          "scale=" + std::to_string(w) + ":" + std::to_string(h) + ":flags=fast_bilinear",
      "-pix_fmt",     pix_fmt,
      "-f",           "rawvideo",
      "pipe:1"};
  const base::ProcessResult run = base::RunProcess(argv, {.input = &s.annexb, .limit = std::chrono::seconds(120)});
  if (run.exit_code != 0) throw Error("oracle: " + run.err);
  const size_t frame = pix_fmt == "nv12" ? size_t(w * h * 3 / 2) : size_t(w * h * 3);
  std::vector<base::Bytes> frames;
  for (size_t at = 0; at + frame <= run.out.size(); at += frame)
    frames.emplace_back(run.out.begin() + long(at), run.out.begin() + long(at + frame));
  return frames;
}

}  // namespace tavrel::decode::testing
