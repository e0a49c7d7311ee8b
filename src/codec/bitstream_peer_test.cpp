// Picture sizes, picture kinds, the H.265 reorder rewrite and the
// repeated-unit filter on streams that
// ffmpeg's encoders make at test time, checked by ffprobe and by ffmpeg's
// own decoder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/hevc_reorder.h"
#include "codec/nal.h"
#include "codec/parameter_sets.h"
#include "codec/repeated_headers.h"
#include "codec/test_streams.h"
#include "testkit/process.h"

namespace tavrel::codec {
namespace {

using testing::AccessUnit;
using testing::AccessUnits;

std::string Must(const std::vector<std::string>& argv, std::string_view input = {}) {
  const testkit::Result r = testkit::Run(argv, input, std::chrono::seconds(120));
  EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
  return r.out;
}

// An elementary stream of `frames` pictures of ffmpeg's test pattern.
base::Bytes Encode(const std::string& size, int frames, const std::vector<std::string>& codec_args,
                   const std::string& format) {
  std::vector<std::string> argv = testkit::FfmpegLavfi("testsrc2=s=" + size + ":r=25", frames);
  argv.insert(argv.end(), {"-pix_fmt", "yuv420p"});
  argv.insert(argv.end(), codec_args.begin(), codec_args.end());
  argv.insert(argv.end(), {"-f", format, "-"});
  const std::string out = Must(argv);
  return base::Bytes(out.begin(), out.end());
}

std::string AsText(const base::Bytes& b) { return std::string(b.begin(), b.end()); }

// A value of ffprobe's stream or frame listing ("key=value" lines).
std::vector<std::string> Probe(const base::Bytes& stream, const std::string& format, const std::string& what,
                               const std::string& key) {
  const std::string out = Must({"ffprobe", "-hide_banner", "-loglevel", "error", "-f", format, "-i", "-",
                                "-show_entries", what + "=" + key, "-of", "default=noprint_wrappers=1:nokey=1"},
                               AsText(stream));
  std::vector<std::string> values;
  size_t pos = 0;
  while (pos < out.size()) {
    const size_t end = out.find('\n', pos);
    values.push_back(out.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return values;
}

base::Bytes AnnexB(const AccessUnit& au) {
  base::Bytes out;
  for (ByteView u : au) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

// The stream with every access unit passed through fn.
template <typename Fn>
base::Bytes MapAccessUnits(Codec codec, const base::Bytes& stream, Fn&& fn) {
  base::Bytes out;
  for (const AccessUnit& au : AccessUnits(codec, stream)) {
    const base::Bytes mapped = fn(AnnexB(au));
    out.insert(out.end(), mapped.begin(), mapped.end());
  }
  return out;
}

// The value ffmpeg's header tracer prints for one SPS field ("-1" when
// absent).
std::string TracedField(const base::Bytes& stream, const std::string& format, const std::string& field) {
  const testkit::Result r = testkit::Run({"ffmpeg", "-hide_banner", "-nostdin", "-f", format, "-i", "-", "-c", "copy",
                                          "-bsf:v", "trace_headers", "-f", "null", "-"},
                                         AsText(stream), std::chrono::seconds(60));
  const size_t at = r.err.find(" " + field + " ");
  if (at == std::string::npos) return "-1";
  const size_t eq = r.err.find("= ", at);
  return r.err.substr(eq + 2, r.err.find('\n', eq) - eq - 2);
}

TEST(BitstreamPeerTest, H264PictureSizeAppliesTheCropOfA1088LineCoding) {
  const base::Bytes stream = Encode("1920x1080", 1, {"-c:v", "libx264", "-preset", "ultrafast"}, "h264");
  // Coded as 68 macroblock rows (1088 lines) with 4 crop units (8 lines) off.
  EXPECT_EQ(TracedField(stream, "h264", "pic_height_in_map_units_minus1"), "67");
  EXPECT_EQ(TracedField(stream, "h264", "frame_crop_bottom_offset"), "4");
  EXPECT_EQ(Probe(stream, "h264", "stream", "height"), std::vector<std::string>{"1080"});
  EXPECT_EQ(FrameSize("H264", stream), (PictureSize{1920, 1080}));
  EXPECT_FALSE(FrameSize("H264", base::Bytes(stream.begin() + 40, stream.end())));  // no SPS left
}

TEST(BitstreamPeerTest, PictureKindsMatchWhatFfprobeSees) {
  struct Case {
    std::string name;
    Codec codec;
    std::string format;
    std::vector<std::string> args;
    bool open_gop;  // later key pictures are CRA, not IDR
  };
  const Case cases[] = {
      // B-frames that nothing refers to: nal_ref_idc 0.
      {"x264 B",
       Codec::kH264,
       "h264",
       {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-x264-params", "b-pyramid=none:keyint=12:scenecut=0"},
       false},
      {"x265 closed GOP",
       Codec::kH265,
       "hevc",
       {"-c:v", "libx265", "-x265-params", "log-level=error:keyint=12:scenecut=0:open-gop=0"},
       false},
      {"x265 open GOP",
       Codec::kH265,
       "hevc",
       {"-c:v", "libx265", "-x265-params", "log-level=error:keyint=12:scenecut=0"},
       true},
  };
  for (const auto& c : cases) {
    const base::Bytes stream = Encode("320x240", 36, c.args, c.format);
    int random_access = 0, key = 0, non_ref = 0, cra = 0;
    for (const AccessUnit& au : AccessUnits(c.codec, stream)) {
      const base::Bytes b = AnnexB(au);
      random_access += IsRandomAccess(c.codec, b);
      ForEachAnnexB(b, [&](ByteView u) {
        cra += c.codec == Codec::kH265 && h265::Type(u[0]) == h265::kCra;
        return true;
      });
      key += IsKeyframe(c.codec, testing::LengthPrefixed(au));
      non_ref += IsNonReference(c.codec, b);
    }
    int keys = 0, bs = 0;
    for (const std::string& t : Probe(stream, c.format, "frame", "pict_type")) {
      keys += t == "I";
      bs += t == "B";
    }
    EXPECT_EQ(keys, 3) << c.name;
    EXPECT_EQ(key, keys) << c.name;
    EXPECT_EQ(random_access, keys) << c.name;  // an open group's CRA counts as an IDR would
    EXPECT_EQ(cra > 0, c.open_gop) << c.name;
    EXPECT_GT(bs, 0) << c.name;
    if (c.codec == Codec::kH264) {
      EXPECT_EQ(non_ref, bs) << c.name;  // without a pyramid every B-frame is non-reference
    } else {
      EXPECT_GT(non_ref, 0) << c.name;  // x265 codes its unreferenced B-frames as sub-layer non-reference
      EXPECT_LE(non_ref, bs) << c.name;
    }
  }
}

TEST(BitstreamPeerTest, X265DefaultDeclaresReorderingAsFfprobeReadsIt) {
  const base::Bytes stream = Encode("320x240", 8, {"-c:v", "libx265", "-x265-params", "log-level=error"}, "hevc");
  const std::string note = SpsOrderingOf(stream);
  const std::vector<std::string> reorder = Probe(stream, "hevc", "stream", "has_b_frames");
  ASSERT_EQ(reorder.size(), 1u);
  EXPECT_NE(reorder[0], "0");
  EXPECT_NE(note.find(" reorder " + reorder[0] + " "), std::string::npos) << note;
  EXPECT_EQ(FrameSize("H265", stream), (PictureSize{320, 240}));
}

TEST(BitstreamPeerTest, NoReorderRewriteDecodesToTheSamePicturesWithoutDelay) {
  // x265 without B-frames, then declared (falsely) to reorder 2: what many
  // cameras send, and what makes a decoder hold two pictures back.
  const base::Bytes plain =
      Encode("320x240", 30, {"-c:v", "libx265", "-x265-params", "log-level=error:bframes=0:keyint=10"}, "hevc");
  const base::Bytes declared = MapAccessUnits(Codec::kH265, plain, [](const base::Bytes& au) {
    base::Bytes out;
    for (ByteView u : SplitAnnexB(au)) {
      const auto set = h265::Type(u[0]) == h265::kSps ? HevcSetReorder(u, 2) : std::nullopt;
      out.insert(out.end(), {0, 0, 0, 1});
      const ByteView unit = set ? ByteView(*set) : u;
      out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
  });
  ASSERT_NE(SpsOrderingOf(declared).find("reorder 2 latency 0"), std::string::npos) << SpsOrderingOf(declared);
  const base::Bytes rewritten =
      MapAccessUnits(Codec::kH265, declared, [](const base::Bytes& au) { return NoReorderAu(au); });
  ASSERT_NE(SpsOrderingOf(rewritten).find("reorder 0 latency 0"), std::string::npos) << SpsOrderingOf(rewritten);

  EXPECT_EQ(Probe(declared, "hevc", "stream", "has_b_frames"), std::vector<std::string>{"2"});
  EXPECT_EQ(Probe(rewritten, "hevc", "stream", "has_b_frames"), std::vector<std::string>{"0"});
  auto md5 = [](const base::Bytes& s) {
    return Must(
        {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "hevc", "-i", "-", "-f", "framemd5", "-"},
        AsText(s));
  };
  const std::string want = md5(declared);
  EXPECT_EQ(md5(rewritten), want);
  EXPECT_EQ(md5(plain), want);
  EXPECT_NE(want.find("0,         29,"), std::string::npos) << want;  // all 30 pictures
}

TEST(BitstreamPeerTest, RepeatedSeiDroppedDecodesToTheSamePictures) {
  // 4 slices a picture, each picture with its SEI (HRD timing): a camera
  // that sends the SEI again before every slice, filtered, gives ffmpeg the
  // encoder's pictures, while unfiltered its parser splits each picture.
  struct Case {
    Codec codec;
    std::string format;
    std::vector<std::string> args;
  } cases[] = {
      {Codec::kH264, "h264",
       {"-c:v", "libx264", "-bf", "0", "-g", "10", "-b:v", "300k", "-maxrate", "300k", "-bufsize", "300k",
        "-x264-params", "slices=4:nal-hrd=vbr"}},
      {Codec::kH265, "hevc",
       {"-c:v", "libx265", "-x265-params",
        "log-level=error:bframes=0:keyint=10:slices=4:hrd=1:vbv-bufsize=300:vbv-maxrate=300"}},
  };
  for (const Case& c : cases) {
    const base::Bytes plain = Encode("320x240", 30, c.args, c.format);
    const int sei = c.codec == Codec::kH264 ? h264::kSei : h265::kPrefixSei;
    const auto type = [&](ByteView u) { return c.codec == Codec::kH264 ? h264::Type(u[0]) : h265::Type(u[0]); };
    // Each access unit as the camera sends it (one packet), the SEI again
    // before every later slice, and that packet filtered.
    size_t repeats = 0;
    base::Bytes repeated, filtered;
    for (const AccessUnit& au : AccessUnits(c.codec, plain)) {
      AccessUnit seis, out;
      for (ByteView u : au) {
        if (type(u) == sei) seis.push_back(u);
        if (testing::IsVcl(c.codec, u) && !testing::StartsPicture(c.codec, u)) {
          out.insert(out.end(), seis.begin(), seis.end());
          repeats += seis.size();
        }
        out.push_back(u);
      }
      const base::Bytes packet = AnnexB(out);
      repeated.insert(repeated.end(), packet.begin(), packet.end());
      AppendWithoutRepeatedHeaders(c.codec, packet, filtered);
    }
    ASSERT_GT(repeats, 30u * 3) << c.format;  // every picture's SEI before its 3 later slices
    // The pictures ffmpeg decodes, as far as it gets (the unfiltered H.265
    // stream ends in errors).
    auto md5 = [&](const base::Bytes& s) {
      return testkit::Run({"ffmpeg", "-hide_banner", "-loglevel", "quiet", "-nostdin", "-f", c.format, "-i", "-", "-f",
                           "framemd5", "-"},
                          AsText(s), std::chrono::seconds(60))
          .out;
    };
    const std::string want = md5(plain);
    EXPECT_NE(want.find("0,         29,"), std::string::npos) << want;  // all 30 pictures
    EXPECT_EQ(md5(filtered), want) << c.format;
    EXPECT_NE(md5(repeated), want) << c.format;
  }
}

}  // namespace
}  // namespace tavrel::codec
