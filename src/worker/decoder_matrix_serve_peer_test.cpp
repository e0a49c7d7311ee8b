// The bitstreams real encoders send, through the built tavrel's serve as a
// new user meets it: gst-rtsp-server plays rows of the decoder's matrix
// (bitstream_matrix_testing.h) as they were encoded, one camera each, all on
// one hub with analysis on and the scene's detector as its model. The hub's
// own API shows every camera analysed and its decoder never restarted (once
// at a change of size).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "testkit/scene.h"
#include "testkit/scoped_env.h"
#include "vision/decode/bitstream_matrix_testing.h"
#include "vision/runtime/runtime_testing.h"
#include "worker/cameras/served_camera_testing.h"

namespace tavrel::worker {
namespace {

namespace fs = std::filesystem;
using decode::testing::MatrixRow;
using std::chrono::seconds;

constexpr int kNet = 76;
constexpr int kSeconds = 150;  // of each camera's stream: more than the test needs

const char* const kRows[] = {"x264_baseline", "x264_high_bframes", "x264_slices4", "x264_intra_refresh",
                             "x264_1280x721", "x264_size_change",  "x265_open_gop", "x265_repeat_headers"};

// The row's stream as a Matroska file of kSeconds at 25 pictures a second:
// the encoded pictures repeated (for a change of size, the first part for
// its first 6 s, the second for the rest), their bytes as the encoder wrote
// them and their timestamps carried on from part to part.
fs::path RowFile(const MatrixRow& row, const fs::path& dir) {
  auto part = [&](const std::string& size, const std::string& name) {
    const fs::path ts = dir / (row.name + name + ".ts");
    const base::Bytes bytes = decode::testing::EncodeRow(row, size, "mpegts");
    std::ofstream(ts, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return ts;
  };
  const fs::path first = part(row.size, "");
  const fs::path then = row.then_size.empty() ? first : part(row.then_size, "-then");
  const fs::path list = dir / (row.name + ".list");
  {
    std::ofstream out(list);
    for (int i = 0; i < kSeconds * 25 / row.frames; ++i) out << "file '" << (i * row.frames < 6 * 25 ? first : then).string() << "'\n";
  }
  const fs::path mkv = dir / (row.name + ".mkv");
  const auto run = base::RunProcess({decode::FindFFmpeg(""), "-hide_banner", "-loglevel", "error", "-f", "concat",
                                     "-safe", "0", "-i", list.string(), "-c", "copy", mkv.string()},
                                    {.limit = seconds(60)});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return mkv;
}

// A counter of the metrics text for the camera, or -1.
double Metric(const std::string& text, const std::string& name, const std::string& did) {
  std::smatch m;
  const std::regex line(name + R"(\{did=")" + std::regex_replace(did, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        R"("[^}]*\} ([0-9.e+]+))");
  return std::regex_search(text, m, line) ? std::stod(m[1]) : -1;
}

class DecoderMatrixServePeer : public testing::ServedCameraTest {
 protected:
  void SetUp() override {
    TAVREL_REQUIRE_ORT(lib);
    env_.Set("TAVREL_ORT_LIB", lib);
  }
  testkit::ScopedEnv env_;
};

TEST_F(DecoderMatrixServePeer, EveryCameraIsAnalysedWithoutDecoderRestarts) {
  std::vector<MatrixRow> rows;
  for (const MatrixRow& row : decode::testing::MatrixRows())
    if (std::find(std::begin(kRows), std::end(kRows), row.name) != std::end(kRows)) rows.push_back(row);
  ASSERT_EQ(rows.size(), std::size(kRows));
  std::vector<std::string> rtsp;
  for (const MatrixRow& row : rows) {
    const std::string codec = row.codec == "H264" ? "h264" : "h265";
    rtsp.insert(rtsp.end(), {"--stream", "/" + row.name + "=" + codec + ":" + RowFile(row, dir_.path()).string()});
  }
  // The face stand-ins beside the scene's detector under the catalogue's
  // detector name.
  const fs::path models = dir_ / "models";
  fs::copy(vision::runtime::testing::ModelDir(TAVREL_TESTKIT_DIR "/../vision/face/testdata/make_models.py"), models,
           fs::copy_options::recursive);
  fs::copy_file(vision::runtime::testing::ModelDir(testkit::kSceneDetector) / "yolox_s.onnx", models / "yolox_s.onnx",
                fs::copy_options::overwrite_existing);
  StartServing(kNet, rtsp, {"-models", models.string()});
  if (IsSkipped() || HasFatalFailure()) return;

  std::map<std::string, std::string> dids;  // row name by did
  for (const MatrixRow& row : rows) {
    AddCamera([&](const std::string& base) {
      const std::string url = base + "/" + row.name;
      return json::Json{{"provider", "rtsp"}, {"name", row.name}, {"url", url}, {"sd_url", url}};
    });
    if (HasFatalFailure()) return;
    dids[did_] = row.name;
  }

  // Analysed pictures on every camera, past the size change's 6 s.
  json::Json cameras;
  auto analysed = [&] {
    cameras = Curl("GET", "/v1/status").body.value("analysis", json::Json::object()).value("cameras", json::Json());
    if (!cameras.is_array() || cameras.size() != rows.size()) return false;
    for (const json::Json& c : cameras)
      if (c.value("analysed", uint64_t(0)) < 10) return false;
    return true;
  };
  ASSERT_TRUE(testkit::WaitUntil(analysed, seconds(100))) << cameras.dump() << hub_->Log();
  std::this_thread::sleep_for(seconds(4));

  const json::Json status = Curl("GET", "/v1/status").body["analysis"]["cameras"];
  const std::string metrics = Curl("GET", "/v1/metrics").text;
  for (const json::Json& c : status) {
    const std::string did = c.value("did", "");
    const std::string& name = dids[did];
    const uint64_t restarts = name == "x264_size_change" ? 1 : 0;
    EXPECT_GE(c.value("analysed", uint64_t(0)), 10u) << name;
    EXPECT_LE(c.value("decoder_restarts", uint64_t(99)), restarts) << name << ": " << c.dump();
    EXPECT_LE(Metric(metrics, "tavrel_decoder_restarts_total", did), double(restarts)) << name;
    EXPECT_GE(Metric(metrics, "tavrel_decoder_restarts_total", did), 0) << name << "\n" << metrics;
    EXPECT_GT(Metric(metrics, "tavrel_frames_decoded_total", did), 0) << name;
  }
}

}  // namespace
}  // namespace tavrel::worker
