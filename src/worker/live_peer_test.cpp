// Live view as a new user meets it: the built tavrel serving in the hub's
// network namespace, gst-rtsp-server as the RTSP camera in another, headless
// Chromium as the viewer in a third, and curl with the owner's certificate
// carrying the browser's offers to the live-session routes.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>

#include "base/json.h"
#include "provider/rtsp/test_peer.h"
#include "testkit/certs.h"
#include "testkit/page_server.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "webrtc/peer_testing.h"
#include "webrtc/transport_testing.h"
#include "worker/owner_testing.h"
#include "worker/serve_testing.h"
#include "worker/served_camera_testing.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

constexpr int kNet = 86;

constexpr char kPage[] = R"(<!doctype html><html><body><script>
const report = (what) => fetch('/report', {method: 'POST', body: what}).then((r) => r.ok, () => false);
const pc = new RTCPeerConnection({iceServers: [], bundlePolicy: 'max-bundle'});
pc.onconnectionstatechange = () => report('state ' + pc.connectionState);
let shown = '';
async function watch() {
  for (;;) {
    const stats = await pc.getStats();
    stats.forEach((r) => {
      if (r.type !== 'inbound-rtp' || r.kind !== 'video' || !(r.framesDecoded > 0) || !(r.frameWidth > 0)) return;
      const size = r.frameWidth + 'x' + r.frameHeight;
      if (shown !== size) {
        shown = size;
        report('size ' + size).then((ok) => { if (!ok) shown = ''; });
      }
    });
    await new Promise((done) => setTimeout(done, 200));
  }
}
@NEGOTIATE@
(async () => {
  try {
    pc.addTransceiver('video', {direction: 'recvonly'});
    await negotiate(pc);
    watch();
    restartWhenAsked();
  } catch (e) {
    report('error ' + e);
  }
})();
</script></body></html>)";

class LivePeer : public testing::ServedCameraTest {
 protected:
  void SetUp() override {
    Serve(kNet, {"--main", "/stream1", "--sub", "/stream2", "--user", "admin", "--password", "pw-5d1c"},
          [](const std::string& url) {
            return json::Json({{"provider", "rtsp"},
                               {"name", "Hall"},
                               {"url", url + "/stream1"},
                               {"sd_url", url + "/stream2"},
                               {"username", "admin"},
                               {"password", "pw-5d1c"}});
          });
  }

  // The browser's offers go to the hub through the routes: the first
  // creates the session, later ones restart it.
  std::string Answer(const std::string& offer) {
    std::lock_guard lock(mu_);
    Curled r;
    if (session_.empty()) {
      json::Json body = {{"sdp", offer}, {"tracks", {{{"mid", "0"}, {"did", did_}, {"quality", "hd"}}}}};
      r = Curl("POST", "/v1/live/sessions", body.dump());
      if (r.status == 201) session_ = r.body["id"];
    } else {
      r = Curl("POST", "/v1/live/sessions/" + session_ + "/restart", json::Json({{"sdp", offer}}).dump());
    }
    if (!r.body.is_object() || !r.body.contains("sdp")) {
      reports_.Add("hub answered " + std::to_string(r.status) + " " + r.text);
      return "";
    }
    return r.body["sdp"];
  }

  void StartBrowser() {
    StartBrowser(kPage, [this](const std::string& offer) { return Answer(offer); },
                 [this](const std::string& path) -> std::string {
                   if (path == "/restart") return restart_ ? "yes" : "no";
                   return "ok";
                 });
  }
  using ServedCameraTest::StartBrowser;

  std::string Expect(const std::string& line) {
    auto got = reports_.WaitFor(line, seconds(45));
    EXPECT_TRUE(got) << "no '" << line << "' from the page\n" << reports_.All() << hub_->Log();
    return got.value_or("");
  }

  // Fetches a picture route into a file; the reply's status and headers.
  std::pair<int, std::string> Fetch(const std::string& path, const std::filesystem::path& out) {
    const std::string head = (out.string() + ".head");
    auto r = testkit::Run({"ip", "netns", "exec", net_->hub.name(), "curl", "-sk", "--max-time", "30", "-o", out.string(),
                           "-D", head, "-w", "%{http_code}", "--cert", owner_.cert_path, "--key", owner_.key_path,
                           "https://127.0.0.1:8444" + path});
    std::ifstream in(head);
    std::stringstream headers;
    headers << in.rdbuf();
    return {std::atoi(r.out.c_str()), headers.str()};
  }

  // "WxH codec" of the first video stream as ffprobe reads the file.
  static std::string Probe(const std::filesystem::path& file, const std::string& format = "") {
    std::vector<std::string> argv = {"ffprobe", "-v", "error"};
    if (!format.empty()) argv.insert(argv.end(), {"-f", format});
    argv.insert(argv.end(), {"-select_streams", "v:0", "-show_entries", "stream=width,height,codec_name", "-of",
                             "csv=p=0", file.string()});
    auto r = testkit::Run(argv);
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  std::string Session() {
    std::lock_guard lock(mu_);
    return session_;
  }

  std::atomic<bool> restart_{false};
  std::mutex mu_;
  std::string session_;  // guarded by mu_
};

TEST_F(LivePeer, ChromiumWatchesTheCameraThroughTheRoutes) {
  StartBrowser();
  Expect("size 320x240");
  const std::string id = Session();
  ASSERT_FALSE(id.empty());
  const std::string path = "/v1/live/sessions/" + id;

  auto sd = Curl("PATCH", path, json::Json({{"slots", {{{"slot", "0"}, {"did", did_}, {"quality", "sd"}}}}}).dump());
  ASSERT_EQ(sd.status, 200) << sd.text;
  Expect("size 160x120");
  EXPECT_TRUE(testkit::WaitUntil([&] {
    auto slot = Curl("GET", path).body["slots"][0];
    return slot.value("quality", "") == "sd" && slot.value("width", 0) == 160 && slot.value("state", "") == "live";
  })) << Curl("GET", path).text;

  restart_ = true;
  EXPECT_EQ(Expect("restarted "), "restarted connected video");
  EXPECT_EQ(Curl("GET", path).status, 200);

  auto del = Curl("DELETE", path);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.text, "");
  EXPECT_EQ(Curl("GET", path).status, 404);
}

TEST_F(LivePeer, ASessionWhoseViewerLeftDropsOut) {
  StartBrowser();
  Expect("size 320x240");
  const std::string path = "/v1/live/sessions/" + Session();
  browser_.reset();
  // Consent to send ends 30 s after the viewer's last answer.
  EXPECT_TRUE(testkit::WaitUntil([&] { return Curl("GET", path).status == 404; }, seconds(60))) << hub_->Log();
}

TEST_F(LivePeer, SnapshotsAndKeyframesOfTheCamera) {
  const auto full = dir_ / "full.jpg";
  auto [status, headers] = Fetch("/v1/cameras/" + did_ + "/snapshot", full);
  ASSERT_EQ(status, 200) << headers << hub_->Log();
  EXPECT_EQ(Probe(full), "mjpeg,320,240");
  EXPECT_NE(headers.find("X-Captured-At: "), std::string::npos) << headers;
  EXPECT_TRUE(std::regex_search(headers, std::regex("X-Frame-Time: [0-9]+\\.[0-9]{3}\r\n"))) << headers;

  const auto small = dir_ / "small.jpg";
  ASSERT_EQ(Fetch("/v1/cameras/" + did_ + "/snapshot?w=160", small).first, 200);
  EXPECT_EQ(Probe(small), "mjpeg,160,120");

  const auto key = dir_ / "key.h264";
  std::tie(status, headers) = Fetch("/v1/cameras/" + did_ + "/keyframe?quality=hd", key);
  ASSERT_EQ(status, 200) << headers;
  EXPECT_NE(headers.find("X-Codec: H264"), std::string::npos) << headers;
  EXPECT_NE(headers.find("X-Quality: hd"), std::string::npos) << headers;
  EXPECT_NE(headers.find("X-Captured-At: "), std::string::npos) << headers;
  EXPECT_EQ(Probe(key, "h264"), "h264,320,240");
  // ffmpeg decodes the access unit alone into one whole picture.
  const auto raw = dir_ / "key.yuv";
  auto decoded = testkit::Run({"ffmpeg", "-v", "error", "-f", "h264", "-i", key.string(), "-frames:v", "1", "-f",
                               "rawvideo", "-pix_fmt", "yuv420p", "-y", raw.string()});
  EXPECT_EQ(decoded.exit_code, 0) << decoded.err;
  EXPECT_EQ(std::filesystem::file_size(raw), 320u * 240 * 3 / 2);
  std::tie(status, headers) = Fetch("/v1/cameras/" + did_ + "/keyframe", key);
  ASSERT_EQ(status, 200) << headers;
  EXPECT_EQ(Probe(key, "h264"), "h264,160,120");
}

}  // namespace
}  // namespace tavrel::worker
