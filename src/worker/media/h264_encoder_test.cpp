#include "worker/media/h264_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tavrel::worker {
namespace {

// This machine's ffmpeg (Debian 12) as it lists its encoders.
std::string DebianEncoders() {
  std::ifstream in(TAVREL_TESTDATA "/ffmpeg/encoders_debian12.txt");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(PickH264Test, PreferenceByOperatingSystem) {
  const std::string debian = DebianEncoders();
  ASSERT_NE(debian.find("h264_vaapi"), std::string::npos);
  const std::string only_x264 = " V....D libx264              libx264 H.264\n";
  struct Case {
    std::string os, list, want;
  } cases[] = {
      {"linux", debian, "h264_vaapi"},  // listed first, whatever the hardware
      {"windows", debian, "h264_qsv"},
      {"darwin", debian, "libx264"},
      {"linux", only_x264, "libx264"},
      {"windows", only_x264, "libx264"},
      {"darwin", only_x264, "libx264"},
      {"linux", " A....D libx264  audio column\n", ""},
      {"linux", " V..... h264_vaapi\n V....D libopenh264 x\n", "libopenh264"},
      {"linux", "V....D libx264", "libx264"},         // no leading blank, no description
      {"linux", " V...D libx264 short caps\n", ""},   // five-character column
      {"linux", " V....D\n", ""},
      {"linux", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PickH264(c.os, c.list), c.want) << c.os << " " << c.list.substr(0, 40);
  EXPECT_EQ(H264Candidates("linux", debian), (std::vector<std::string>{"h264_vaapi", "libx264"}));
}

// Listed encoders are confirmed by a test encode run as a conversion would
// run them; only what the list held or what was confirmed is cached.
TEST(H264EncodersTest, ConfirmsByTestEncodeAndCachesOnlyWhatIsSure) {
  struct Case {
    const char* name;
    std::optional<std::string> list;  // none: the list cannot be read
    std::vector<std::string> working;
    std::string want;
    int probes_second;  // runs of a second call
  } cases[] = {
      {"VaapiWithoutDevice", DebianEncoders(), {"libx264"}, "libx264", 0},
      {"VaapiWorks", DebianEncoders(), {"h264_vaapi", "libx264"}, "h264_vaapi", 0},
      {"NoneListed", " V....D mpeg4 x\n", {}, "", 0},
      {"NoneWorks", DebianEncoders(), {}, "", 3},
      {"ListFails", std::nullopt, {"libx264"}, "", 1},
  };
  for (const auto& c : cases) {
    std::vector<std::vector<std::string>> runs;
    H264Encoders encoders("linux", [&](const std::vector<std::string>& argv) -> std::optional<std::string> {
      runs.push_back(argv);
      if (argv.back() == "-encoders") return c.list;
      for (const auto& name : c.working) {
        if (std::find(argv.begin(), argv.end(), name) != argv.end()) return "";
      }
      return std::nullopt;
    });
    EXPECT_EQ(encoders.Encoder("/usr/bin/ffmpeg"), c.want) << c.name;
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs[0], (std::vector<std::string>{"/usr/bin/ffmpeg", "-hide_banner", "-encoders"})) << c.name;
    for (size_t i = 1; i < runs.size(); ++i) {
      const auto& argv = runs[i];
      EXPECT_EQ(std::vector<std::string>(argv.begin() + 5, argv.begin() + 9),
                (std::vector<std::string>{"-f", "lavfi", "-i", "color=s=64x64:d=0.1"}))
          << c.name;
      EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()), (std::vector<std::string>{"-f", "null", "-"}))
          << c.name;
    }
    const size_t first = runs.size();
    EXPECT_EQ(encoders.Encoder("/usr/bin/ffmpeg"), c.want) << c.name;
    EXPECT_EQ(int(runs.size() - first), c.probes_second) << c.name;
    // Another program is probed on its own.
    const size_t before = runs.size();
    encoders.Encoder("/opt/ffmpeg");
    ASSERT_GT(runs.size(), before) << c.name;
    EXPECT_EQ(runs[before][0], "/opt/ffmpeg") << c.name;
  }
}

TEST(EncoderArgsTest, PerEncoder) {
  EXPECT_EQ(EncoderArgs("libx264"),
            (std::vector<std::string>{"-c:v", "libx264", "-preset", "veryfast", "-crf", "23", "-pix_fmt", "yuv420p"}));
  EXPECT_EQ(EncoderArgs("h264_vaapi"), (std::vector<std::string>{"-vaapi_device", "/dev/dri/renderD128", "-vf",
                                                                 "format=nv12,hwupload", "-c:v", "h264_vaapi", "-b:v",
                                                                 "4M"}));
  EXPECT_EQ(EncoderArgs("h264_mf"), (std::vector<std::string>{"-c:v", "h264_mf", "-b:v", "4M", "-pix_fmt", "nv12"}));
  EXPECT_EQ(EncoderArgs("h264_videotoolbox"),
            (std::vector<std::string>{"-c:v", "h264_videotoolbox", "-b:v", "4M", "-allow_sw", "1", "-pix_fmt",
                                      "yuv420p"}));
  EXPECT_EQ(EncoderArgs("libopenh264"),
            (std::vector<std::string>{"-c:v", "libopenh264", "-b:v", "4M", "-pix_fmt", "yuv420p"}));
}

}  // namespace
}  // namespace tavrel::worker
