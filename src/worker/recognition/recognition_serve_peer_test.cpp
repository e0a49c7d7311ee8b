// Recognition in the built tavrel's serve, as a new user meets it: the hub
// serves in a camera net with the scene camera (gst-rtsp-server), a phone
// (the independent Python client) pairs with it, the models folder holds
// the scene's detector under the catalogue's detector name beside the face
// stand-ins, and python3-aiortc viewers hold "state" channels. The walking
// figure becomes an event the owner's channel hears of ("new", then "end")
// with a snapshot that decodes, and a viewer shared another camera hears
// nothing of it. Without analysis, or without the detector, the hub still
// streams and records.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "analysis/pictures.h"
#include "base/encoding.h"
#include "base/json.h"
#include "live/aiortc_testing.h"
#include "sharing/test_signer.h"
#include "testkit/scene.h"
#include "testkit/scoped_env.h"
#include "vision/img/still.h"
#include "vision/runtime/runtime_testing.h"
#include "worker/hub/serve_testing.h"
#include "worker/owner/owner_testing.h"
#include "worker/recognition/served_recognition_testing.h"
#include "worker/shares/grant_testing.h"

namespace tavrel::worker {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr int kNet = 74;
const std::string kCode = "40718263";

bool IsPersonKind(const json::Json& kind) {
  return kind == "person_any" || kind == "person_known" || kind == "person_unknown";
}

// The log line holding `text`, or empty.
std::string LineWith(const std::string& log, const std::string& text) {
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) return line;
  }
  return "";
}

class RecognitionServePeer : public testing::ServedRecognitionTest {
 protected:
  // The hub with a models folder of the face stand-ins, and the scene's
  // detector under the catalogue's detector name when asked; the phone
  // pairs and becomes owner_.
  void Serve(bool with_detector, std::vector<std::string> flags = {}) {
    const fs::path models = dir_ / "models";
    fs::copy(vision::runtime::testing::ModelDir(TAVREL_TESTKIT_DIR "/../vision/face/testdata/make_models.py"), models,
             fs::copy_options::recursive);
    // The face script's placeholder detector is no detector at all.
    fs::remove(models / "yolox_s.onnx");
    if (with_detector) {
      fs::copy_file(vision::runtime::testing::ModelDir(testkit::kSceneDetector) / "yolox_s.onnx",
                    models / "yolox_s.onnx");
    }
    flags.insert(flags.end(), {"-models", models.string()});
    StartServing(
        kNet, {"--main", "/stream1", "--sub", "/stream2", "--scene", "--no-coat", "--width", "1280", "--height", "720"},
        flags);
    if (IsSkipped() || HasFatalFailure()) return;
    const fs::path phone = dir_ / "phone";
    fs::create_directories(phone);
    ASSERT_FALSE(PairPhone(net_->hub.name(), kCode, phone).is_null()) << hub_->Log();
    owner_ = PhoneCert(phone);
  }

  void Pair(const fs::path& data_dir) override { StoreSetupCode(data_dir, kCode); }

  // The scene camera: its HD and SD streams.
  void AddYard(bool enable) {
    AddCamera([](const std::string& url) { return Camera("Yard", url + "/stream1", url + "/stream2"); }, enable);
  }

  // A share of `did` alone, events included (they go with playback), for
  // the viewer's key, signed by the owner account's key and handed in
  // through the API as the app would.
  void ShareWithViewer(const std::string& did) {
    auto key =
        Curl("PUT", "/v1/owner/account-key",
             json::Json({{"account_key", base::Base64Encode(account_.Public())}, {"account_id", "acct"}}).dump());
    ASSERT_EQ(key.status, 200) << key.text;
    const int64_t now =
        std::chrono::duration_cast<seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const auto grant = testing::ViewerGrant(ListeningWorkerIds(hub_->Log()).at(0), CertPoint(viewer_cert_), {did},
                                            {"live", "playback"}, now);
    auto put = Curl("POST", "/v1/grants", json::Json({{"blob", testing::SignedRow(grant, account_, 0).blob}}).dump());
    ASSERT_LT(put.status, 300) << put.text;
  }

  // Whether the camera's recording has a segment file with pictures in it.
  bool Recorded() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(DataDir() / "Recordings", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const auto ext = it->path().extension();
      if ((ext == ".part" || ext == ".mp4") && it->file_size() > 20'000) return true;
    }
    return false;
  }

  testkit::Cert viewer_cert_ = testkit::MakeCert(dir_.path(), "viewer", "ec");
  sharing::testing::TestKey account_;
};

TEST_F(RecognitionServePeer, TheWalkingFigureIsAnEventForTheOwnerAndNotForAViewerOfAnotherCamera) {
  Serve(true);
  if (IsSkipped() || HasFatalFailure()) return;
  AddYard(false);
  const std::string yard = did_;
  auto porch = Curl(
      "POST", "/v1/cameras",
      Camera("Porch", "rtsp://" + net_->cam_ip + ":554/stream2", "rtsp://" + net_->cam_ip + ":554/stream2").dump());
  ASSERT_EQ(porch.status, 201) << porch.text;
  ShareWithViewer(porch.body["did"]);
  OpenState("owner", owner_);
  OpenState("viewer", viewer_cert_);
  auto hello = [](const json::Json& m) { return m["type"] == "result" && m["id"] == "h1" && m["ok"] == true; };
  // The channels hear the hub before the figure walks: events are not
  // replayed to channels that open later.
  ASSERT_FALSE(Await("owner", "the hello result", hello, seconds(45)).is_null());
  ASSERT_FALSE(Await("viewer", "the hello result", hello, seconds(45)).is_null());
  ASSERT_EQ(Curl("PUT", "/v1/cameras/" + yard, R"({"enabled":true})").status, 200);
  EXPECT_NE(LineWith(hub_->Log(), "recognition loaded"), "") << hub_->Log();
  EXPECT_NE(LineWith(hub_->Log(), "analysis: ONNX Runtime from TAVREL_ORT_LIB"), "") << hub_->Log();

  // The figure walks from 5 s to 15 s of the scene's loop.
  const json::Json opened = Await(
      "owner", "a person event",
      [&](const json::Json& m) {
        return m["type"] == "event" && m["op"] == "new" && m["event"]["did"] == yard &&
               IsPersonKind(m["event"]["kind"]);
      },
      seconds(110));
  ASSERT_FALSE(opened.is_null());
  const std::string id = opened["event"]["id"];
  ASSERT_TRUE(std::regex_match(id, std::regex("[A-Za-z0-9_-]+"))) << id;
  const json::Json ended = Await(
      "owner", "the end of " + id,
      [&](const json::Json& m) { return m["type"] == "event" && m["op"] == "end" && m["event"]["id"] == id; },
      seconds(45));
  ASSERT_FALSE(ended.is_null());
  EXPECT_EQ(ended["event"]["open"], false) << ended;
  EXPECT_TRUE(IsPersonKind(ended["event"]["kind"])) << ended;

  // The stored row and its snapshot, a JPEG that shows the red figure.
  const std::string row =
      Query("SELECT kind || '|' || open || '|' || IFNULL(snapshot, '') FROM events WHERE id = '" + id + "'");
  const std::smatch parts = [&] {
    std::smatch m;
    std::regex_search(row, m, std::regex("^(person_[a-z]+)\\|0\\|(\\S+)"));
    return m;
  }();
  ASSERT_EQ(parts.size(), 3u) << row;
  const auto path = analysis::SnapshotPath(DataDir(), parts[2].str());
  ASSERT_TRUE(path) << row;
  std::ifstream in(*path, std::ios::binary);
  const base::Bytes jpeg{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto header = img::ReadStillHeader(jpeg);
  ASSERT_TRUE(header && header->format == img::StillFormat::kJpeg) << *path;
  const auto picture = img::FromImage(jpeg, 1920 * 1080);
  ASSERT_TRUE(picture) << *path;
  int red = 0;
  const auto pix = picture->pix();
  for (size_t i = 0; i + 2 < pix.size(); i += 3) red += pix[i] > 150 && pix[i + 1] < 100 && pix[i + 2] < 100;
  EXPECT_GT(red, 50) << "the figure in " << picture->w() << "x" << picture->h();

  // The events API shows the owner the event, its actions and its
  // picture; the viewer of the porch alone gets nothing of the yard.
  const auto listed = Curl("GET", "/v1/events");
  ASSERT_EQ(listed.status, 200) << listed.text;
  const auto item = std::find_if(listed.body["items"].begin(), listed.body["items"].end(),
                                 [&](const json::Json& i) { return i["id"] == id; });
  ASSERT_NE(item, listed.body["items"].end()) << listed.text;
  EXPECT_TRUE((*item)["snapshot_url"].is_string()) << *item;
  EXPECT_TRUE((*item)["thumb"].is_object()) << *item;
  EXPECT_TRUE(IsPersonKind((*item)["kinds"][0])) << *item;
  const auto one = Curl("GET", "/v1/events/" + id);
  ASSERT_EQ(one.status, 200) << one.text;
  EXPECT_TRUE(one.body["actions"].is_array()) << one.text;
  const auto picture_reply = Curl("GET", "/v1/events/" + id + "/snapshot?w=300");
  EXPECT_EQ(picture_reply.status, 200);
  EXPECT_TRUE(picture_reply.text.starts_with("\xff\xd8")) << picture_reply.text.substr(0, 100);
  const int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string summary =
      "/v1/events/summary?bucket=60&from_ms=" + std::to_string(now_ms - 3'600'000) + "&to_ms=" + std::to_string(now_ms);
  EXPECT_FALSE(Curl("GET", summary).body["buckets"].empty());
  auto as_viewer = [&](const std::string& path) { return CurlApi(net_->hub.name(), &viewer_cert_, "GET", path); };
  EXPECT_EQ(as_viewer("/v1/events").body, json::Parse(R"({"items":[],"next":null})"));
  for (const std::string& path : {"/v1/events/" + id, "/v1/events/" + id + "/snapshot"}) {
    const auto refused = as_viewer(path);
    EXPECT_EQ(refused.status, 404) << path << " " << refused.text;
    EXPECT_EQ(refused.body["error"]["message"], "no such camera") << path;
  }
  const auto viewer_summary = as_viewer(summary);
  EXPECT_EQ(viewer_summary.status, 200) << viewer_summary.text;
  EXPECT_EQ(viewer_summary.body["buckets"], json::Json::array()) << viewer_summary.text;

  // The viewer's channel works but carries no event of the yard.
  for (const auto& m : Messages("viewer")) EXPECT_NE(m["type"], "event") << m;
  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(20)), 0) << hub_->Log();
}

struct Unrecognised {
  const char* name;
  std::vector<std::string> flags;
  bool with_detector;
  const char* reason;  // in the warning; none: no warning at all
};

void PrintTo(const Unrecognised& c, std::ostream* os) { *os << c.name; }

class RecognitionOff : public RecognitionServePeer, public ::testing::WithParamInterface<Unrecognised> {};

// The hub streams and records either way.
TEST_P(RecognitionOff, TheHubStreamsAndRecords) {
  const Unrecognised& c = GetParam();
  Serve(c.with_detector, c.flags);
  if (IsSkipped() || HasFatalFailure()) return;
  AddYard(true);
  // A keyframe of the camera in Annex B.
  const std::string path = "/v1/cameras/" + did_ + "/keyframe";
  EXPECT_TRUE(testkit::WaitUntil([&] { return Curl("GET", path).status == 200; }, seconds(60))) << hub_->Log();
  const std::string key = Curl("GET", path).text;
  EXPECT_TRUE(key.starts_with(std::string("\0\0\0\1", 4)) || key.starts_with(std::string("\0\0\1", 3)));
  // A hang guard: a loaded machine encodes the test camera slowly.
  EXPECT_TRUE(testkit::WaitUntil([&] { return Recorded(); }, seconds(90))) << hub_->Log();

  const std::string log = hub_->Log();
  const std::string warning = LineWith(log, "analysis unavailable");
  if (c.reason == nullptr) {
    EXPECT_EQ(warning, "") << log;
  } else {
    EXPECT_NE(warning.find("analysis unavailable: the worker streams without recognition"), std::string::npos) << log;
    EXPECT_NE(warning.find(c.reason), std::string::npos) << warning;
  }
  EXPECT_EQ(LineWith(log, "recognition loaded"), "") << log;
  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(20)), 0) << hub_->Log();
}

INSTANTIATE_TEST_SUITE_P(Cases, RecognitionOff,
                         ::testing::Values(Unrecognised{"AnalysisOff", {"-analysis=false"}, true, nullptr},
                                           Unrecognised{"NoDetector", {}, false, "models_missing"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrel::worker
