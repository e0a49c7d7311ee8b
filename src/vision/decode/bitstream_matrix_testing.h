// The bitstreams real cameras and encoders send, made at test time by
// Debian's ffmpeg: one row per encoder setting, cut into access units as a
// camera stream delivers them (one packet per picture, whatever its slices),
// for the decoder's matrix test and the fuzz seeds.
#pragma once

#include <filesystem>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "codec/nal.h"
#include "codec/test_streams.h"
#include "vision/decode/decoder.h"
#include "vision/decode/find_ffmpeg.h"
#include "vision/decode/real_streams_testing.h"

namespace tavrel::decode::testing {

struct MatrixRow {
  std::string name;
  std::string codec;  // "H264" or "H265"
  std::string size;   // of the encoded pictures
  int frames = 50;
  std::vector<std::string> encoder;  // ffmpeg's output options
  bool headers_per_slice = false;    // SPS/PPS (and VPS) again before every slice of a key frame
  std::string then_size;             // non-empty: a second part at this size follows
  // B-frames: packets go in decoding order and their timestamps, as a
  // camera's, follow presentation; pictures come out in that order.
  bool reorders = false;
};

// Test names show the row's name, not its bytes.
inline void PrintTo(const MatrixRow& row, std::ostream* os) { *os << row.name; }

inline bool IsParameterSet(codec::Codec c, codec::ByteView u) {
  if (c == codec::Codec::kH264) return codec::h264::Type(u[0]) == 7 || codec::h264::Type(u[0]) == 8;
  const int t = codec::h265::Type(u[0]);
  return t >= codec::h265::kVps && t <= codec::h265::kPps;
}

// One packet per picture, as an RTP camera groups units by timestamp:
// units before a picture's first slice go with it. With headers_per_slice,
// the picture's parameter sets are repeated before each later slice.
inline std::vector<Packet> PicturePackets(const std::string& codec_name, const base::Bytes& annexb,
                                          bool headers_per_slice) {
  const codec::Codec c = codec_name == "H264" ? codec::Codec::kH264 : codec::Codec::kH265;
  std::vector<Packet> packets;
  std::vector<codec::ByteView> au, sets;
  bool has_picture = false;
  auto flush = [&] {
    packets.push_back(PacketOf(codec_name, au, packets.size()));
    au.clear();
    sets.clear();
    has_picture = false;
  };
  for (codec::ByteView u : codec::SplitAnnexB(annexb)) {
    const bool vcl = codec::testing::IsVcl(c, u);
    const bool first_slice = codec::testing::StartsPicture(c, u);
    if (first_slice && has_picture) {
      // Units gathered after the last picture belong to this one.
      std::vector<codec::ByteView> lead;
      while (!codec::testing::IsVcl(c, au.back())) {
        lead.insert(lead.begin(), au.back());
        au.pop_back();
      }
      flush();
      au = lead;
      for (codec::ByteView l : lead)
        if (IsParameterSet(c, l)) sets.push_back(l);
    } else if (first_slice) {
      // The stream's first picture: its sets came before it.
    } else if (vcl && headers_per_slice) {
      au.insert(au.end(), sets.begin(), sets.end());
    } else if (!vcl && IsParameterSet(c, u) && !has_picture) {
      sets.push_back(u);
    }
    au.push_back(u);
    has_picture = has_picture || vcl;
  }
  if (has_picture) flush();
  return packets;
}

// The row's elementary stream from testsrc2 at 25 pictures a second, or
// with `format` ("mpegts") the same in that container, with its timestamps.
inline base::Bytes EncodeRow(const MatrixRow& row, const std::string& size, const std::string& format = "") {
  std::vector<std::string> argv = {FindFFmpeg(""), "-hide_banner",
                                   "-loglevel",    "error",
                                   "-f",           "lavfi",
                                   "-i",           "testsrc2=size=" + size + ":rate=25",
                                   "-frames:v",    std::to_string(row.frames)};
  argv.insert(argv.end(), row.encoder.begin(), row.encoder.end());
  argv.insert(argv.end(), {"-f", !format.empty() ? format : row.codec == "H264" ? "h264" : "hevc", "pipe:1"});
  const base::ProcessResult run = base::RunProcess(argv, {.limit = std::chrono::seconds(120)});
  if (run.exit_code != 0) throw Error("encode " + row.name + ": " + run.err);
  return run.out;
}

// Stamps each packet with its picture's presentation time, as a camera's
// RTP timestamps are: ffprobe lists the pictures' decoding numbers in
// presentation order.
inline void StampInPresentationOrder(const std::string& codec_name, const base::Bytes& annexb,
                                     std::vector<Packet>& packets) {
  const std::string ffprobe = (std::filesystem::path(FindFFmpeg("")).parent_path() / "ffprobe").string();
  const base::ProcessResult run = base::RunProcess(
      {ffprobe, "-v", "error", "-f", codec_name == "H264" ? "h264" : "hevc", "-i", "pipe:0", "-show_entries",
       "frame=coded_picture_number", "-of", "csv=p=0"},
      {.input = &annexb, .limit = std::chrono::seconds(60)});
  std::istringstream lines(std::string(run.out.begin(), run.out.end()));
  uint32_t rank = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;  // after a picture's side data
    const size_t coded = std::stoul(line);
    if (coded >= packets.size()) throw Error("ffprobe: picture " + line + " of no packet");
    packets[coded].timestamp = rank++ * 3600;
  }
  if (run.exit_code != 0 || rank != packets.size()) throw Error("ffprobe: " + run.err);
}

inline std::vector<Packet> RowPackets(const MatrixRow& row) {
  const base::Bytes annexb = EncodeRow(row, row.size);
  std::vector<Packet> packets = PicturePackets(row.codec, annexb, row.headers_per_slice);
  if (row.reorders) StampInPresentationOrder(row.codec, annexb, packets);
  if (!row.then_size.empty()) {
    for (Packet& p : PicturePackets(row.codec, EncodeRow(row, row.then_size), row.headers_per_slice)) {
      p.timestamp = uint32_t(packets.size() * 3600);
      packets.push_back(std::move(p));
    }
  }
  return packets;
}

inline std::vector<std::string> X264(std::initializer_list<std::string> more) {
  std::vector<std::string> v = {"-c:v", "libx264", "-preset", "veryfast", "-g", "25", "-pix_fmt", "yuv420p"};
  v.insert(v.end(), more);
  return v;
}

inline std::vector<std::string> X265(const std::string& params) {
  return {"-c:v",     "libx265", "-preset",      "veryfast",
          "-pix_fmt", "yuv420p", "-x265-params", "log-level=error:keyint=25:min-keyint=25:scenecut=0:" + params};
}

// Every row of the matrix.
inline std::vector<MatrixRow> MatrixRows() {
  return {
      {"x264_baseline", "H264", "640x360", 50, X264({"-profile:v", "baseline"})},
      {"x264_main_bframes", "H264", "640x360", 50, X264({"-profile:v", "main", "-bf", "2"}), false, "", true},
      {"x264_high", "H264", "640x360", 50, X264({"-profile:v", "high", "-bf", "0"})},
      {"x264_high_bframes", "H264", "640x360", 50, X264({"-profile:v", "high", "-bf", "3"}), false, "", true},
      {"x264_slices4", "H264", "640x360", 50, X264({"-bf", "0", "-x264-params", "slices=4"})},
      {"x264_slices4_headers_per_slice", "H264", "640x360", 50, X264({"-bf", "0", "-x264-params", "slices=4"}), true},
      {"x264_intra_refresh", "H264", "640x360", 50, X264({"-bf", "0", "-x264-params", "intra-refresh=1"})},
      {"x264_repeat_headers", "H264", "640x360", 50, X264({"-bf", "0", "-x264-params", "repeat-headers=1"})},
      {"x264_1280x721", "H264", "1280x721", 25, X264({"-bf", "0", "-pix_fmt", "yuv444p"})},
      {"x264_3840x2160", "H264", "3840x2160", 10, X264({"-bf", "0", "-preset", "ultrafast"})},
      {"x264_size_change", "H264", "640x360", 25, X264({"-bf", "0"}), false, "320x240"},
      {"x265_closed_gop", "H265", "640x360", 50, X265("bframes=0:open-gop=0")},
      {"x265_open_gop", "H265", "640x360", 50, X265("bframes=0:open-gop=1")},
      {"x265_repeat_headers", "H265", "640x360", 50, X265("bframes=0:open-gop=0:repeat-headers=1")},
      {"x265_slices4_headers_per_slice", "H265", "640x360", 50, X265("bframes=0:open-gop=0:slices=4"), true},
      {"x265_2592x1944", "H265", "2592x1944", 10, X265("bframes=0:open-gop=0")},
  };
}

}  // namespace tavrel::decode::testing
