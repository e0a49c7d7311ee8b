// A restricted zone under the built tavrel's serve: the scene camera
// (gst-rtsp-server) with its colour-keyed detector, a tracking zone over the
// right half of the yard and a zone closed all day around it. The walking
// figure, entering from the left, opens one intrusion, and its first alert
// records the zone's notify action.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/json.h"
#include "testkit/process.h"
#include "testkit/scene.h"
#include "testkit/scoped_env.h"
#include "vision/runtime/runtime_testing.h"
#include "worker/cameras/served_camera_testing.h"

namespace tavrel::worker {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr int kNet = 79;
constexpr char kTracking[] = R"({"enabled":true,"detect":{"person":true,"vehicle":true,"motion":false,"animals":[]},)"
                             R"("zones":[{"id":"yard_right","name":"Right","include":)"
                             R"([{"type":"rect","x":0.5,"y":0.5,"w":0.5,"h":0.5}]}]})";

size_t CountLines(const std::string& log, const std::string& text) {
  std::istringstream in(log);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

class ZoneTrackPeer : public testing::ServedCameraTest {
 protected:
  void SetUp() override {
    TAVREL_REQUIRE_ORT(lib);
    env_.Set("TAVREL_ORT_LIB", lib);
  }

  // The face stand-ins beside the scene's detector under the catalogue's
  // detector name.
  void Serve() {
    const fs::path models = dir_ / "models";
    fs::copy(vision::runtime::testing::ModelDir(TAVREL_TESTKIT_DIR "/../vision/face/testdata/make_models.py"), models,
             fs::copy_options::recursive);
    fs::remove(models / "yolox_s.onnx");
    fs::copy_file(vision::runtime::testing::ModelDir(testkit::kSceneDetector) / "yolox_s.onnx",
                  models / "yolox_s.onnx");
    StartServing(
        kNet, {"--main", "/stream1", "--sub", "/stream2", "--scene", "--no-coat", "--width", "1280", "--height", "720"},
        {"-models", models.string()});
  }

  // A query's rows through the sqlite3 program, read-only, one a line.
  std::string Query(const std::string& sql) {
    auto r = testkit::Run({"sqlite3", "-readonly", "-batch", "-noheader", (DataDir() / "tavrel.db").string(), sql});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  // The stored intrusions as id|state|people|condition|alerts|the first
  // alert's first action, one a line.
  std::string Intrusions() {
    return Query(
        "SELECT id || '|' || state || '|' || json_extract(data, '$.people') || '|' || "
        "json_extract(data, '$.condition') || '|' || IFNULL(json_array_length(json_extract(data, '$.alerts')), 0) || "
        "'|' || IFNULL(json_extract(data, '$.alerts[0].results[0].kind'), '') "
        "FROM incidents WHERE subject_kind = 'zone' AND kind = 'intrusion'");
  }

  testkit::ScopedEnv env_;
};

TEST_F(ZoneTrackPeer, TheWalkingFigureEnteringAClosedZoneOpensOneIntrusionWithItsFirstAlert) {
  Serve();
  if (IsSkipped() || HasFatalFailure()) return;
  AddCamera(
      [](const std::string& url) {
        return json::Json{
            {"provider", "rtsp"}, {"name", "Yard"}, {"url", url + "/stream1"}, {"sd_url", url + "/stream2"}};
      },
      false);
  const std::string yard = did_;
  auto tracking = Curl("PUT", "/v1/cameras/" + yard + "/tracking", kTracking);
  ASSERT_EQ(tracking.status, 200) << tracking.text;
  // No open windows: closed all day, watched by the default rule.
  auto zone = Curl("POST", "/v1/restricted-zones",
                   json::Json{{"name", "Yard"}, {"did_zones", {{{"did", yard}, {"zone_id", "yard_right"}}}}}.dump());
  ASSERT_EQ(zone.status, 201) << zone.text;
  ASSERT_EQ(Curl("PUT", "/v1/cameras/" + yard, R"({"enabled":true})").status, 200);

  // The figure walks from 5 s to 15 s of the scene's 80 s loop; its feet
  // reach the right half at about 10 s.
  std::string rows;
  EXPECT_TRUE(testkit::WaitUntil(
      [&] {
        rows = Intrusions();
        return rows.find("|1|enter|1|notify") != std::string::npos;
      },
      seconds(120)))
      << rows << Query("SELECT id || ' ' || kind || ' ' || did FROM events") << hub_->Log();
  EXPECT_EQ(CountLines(rows, "|"), 1u) << rows;
  EXPECT_NE(rows.find("|alerting|"), std::string::npos) << rows;
  const std::string log = hub_->Log();
  EXPECT_EQ(CountLines(log, "restricted zone intrusion"), 1u) << log;
  EXPECT_NE(log.find("did=" + yard), std::string::npos);
  EXPECT_EQ(hub_->Signal(SIGTERM, seconds(20)), 0) << hub_->Log();
}

}  // namespace
}  // namespace tavrel::worker
