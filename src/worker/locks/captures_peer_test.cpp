// Lock setup as a new user meets it: the built tavrel serving in the hub's
// namespace, the RTSP test camera in another, and curl with the owner's
// certificate taking a live capture, fetching its picture, drawing a lock
// on it, taking and reading the camera's reference picture and asking for
// detections on a hub without models.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "testkit/process.h"
#include "worker/cameras/served_camera_testing.h"
#include "worker/hub/serve_testing.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

constexpr int kNet = 91;

class CapturePeer : public testing::ServedCameraTest {
 protected:
  void SetUp() override {
    Serve(kNet, {"--main", "/stream1"}, [](const std::string& url) {
      return json::Json({{"provider", "rtsp"}, {"name", "Porch"}, {"url", url + "/stream1"}});
    });
  }

  // A GET whose reply is a file: its status, headers and bytes.
  struct Fetched {
    int status = 0;
    std::string headers;
    std::string bytes;
  };
  Fetched Fetch(const std::string& path) {
    const auto head = dir_ / "head.txt", body = dir_ / "body.bin";
    auto r = testkit::Run({"ip", "netns", "exec", net_->hub.name(), "curl", "-sk", "--max-time", "30", "--cert",
                           owner_.cert_path, "--key", owner_.key_path, "-D", head.string(), "-o", body.string(), "-w",
                           "%{http_code}", "https://127.0.0.1:8444" + path});
    auto read = [](const std::filesystem::path& p) {
      std::ifstream in(p, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      return s.str();
    };
    Fetched f;
    f.status = r.exit_code == 0 ? std::stoi(r.out) : 0;
    f.headers = read(head);
    for (char& c : f.headers) c = char(std::tolower(static_cast<unsigned char>(c)));  // names in any case
    f.bytes = read(body);
    return f;
  }
};

TEST_F(CapturePeer, ACaptureBecomesALockAndTheCamerasReference) {
  if (IsSkipped() || HasFatalFailure()) return;
  const std::string base = "/v1/cameras/" + did_;
  // The first capture dials the camera; its first keyframe may take a moment.
  Curled cap;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        cap = Curl("POST", base + "/capture");
        return cap.status == 200;
      },
      seconds(60)))
      << cap.text << hub_->Log();
  const std::string id = cap.body["capture_id"];
  EXPECT_EQ(cap.body["did"], did_);
  EXPECT_GT(cap.body["width"].get<int>(), 0);
  EXPECT_EQ(cap.body["detections"]["available"], false);  // no models on this hub
  EXPECT_TRUE(cap.body["detections"]["items"].empty());

  Fetched pic = Fetch(cap.body["picture_url"]);
  ASSERT_EQ(pic.status, 200) << pic.headers;
  EXPECT_NE(pic.headers.find("content-type: image/jpeg"), std::string::npos) << pic.headers;
  EXPECT_NE(pic.headers.find("x-captured-at: " + std::to_string(cap.body["taken_ms"].get<int64_t>())),
            std::string::npos)
      << pic.headers;
  ASSERT_GE(pic.bytes.size(), 2u);
  EXPECT_EQ(pic.bytes.substr(0, 2), "\xff\xd8");

  auto lock = Curl("POST", base + "/locks",
                   R"({"name":"bike","kind":"object","shape":{"box":{"x":0.1,"y":0.1,"w":0.2,"h":0.2}},)"
                   R"("capture_id":")" +
                       id + R"("})");
  ASSERT_EQ(lock.status, 201) << lock.text;
  EXPECT_EQ(lock.body["reference"]["taken_ms"], cap.body["taken_ms"]);
  Fetched own = Fetch(lock.body["reference"]["url"]);
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.bytes, pic.bytes);
  // The camera had no reference picture: the capture became it.
  Fetched ref = Fetch(base + "/reference");
  EXPECT_EQ(ref.status, 200);
  EXPECT_EQ(ref.bytes, pic.bytes);

  auto taken = Curl("POST", base + "/reference", "{}");
  ASSERT_EQ(taken.status, 200) << taken.text;
  const std::string lighting = taken.body["lighting"];
  EXPECT_EQ(taken.body["url"], base + "/reference?lighting=" + lighting);
  EXPECT_EQ(Fetch(taken.body["url"]).status, 200);
  EXPECT_EQ(Curl("GET", base + "/reference?lighting=dusk").status, 422);

  auto det = Curl("GET", base + "/detections");
  ASSERT_EQ(det.status, 200) << det.text;
  EXPECT_EQ(det.body["available"], false);
  EXPECT_EQ(Curl("GET", base + "/locks/detections?lighting=night").body["available"], false);
  auto from = Curl("POST", base + "/locks", R"({"from_detection":"det_000000000001"})");
  EXPECT_EQ(from.status, 409);
  EXPECT_EQ(from.body["error"]["code"], "unknown_detection");

  EXPECT_EQ(Fetch(base + "/capture/cap_0000000000000000").status, 404);
}

}  // namespace
}  // namespace tavrel::worker
