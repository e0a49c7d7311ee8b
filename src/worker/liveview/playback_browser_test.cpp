// Playback as a new user meets it: the built tavrel serving and recording
// an RTSP camera (gst-rtsp-server) in the hub's network namespace, headless
// Chromium in another, and curl with the owner's certificate carrying the
// browser's offer to the playback routes. The browser decodes the recorded
// video at the camera's size, and seek, speed and pause show in GET.
#include <gtest/gtest.h>

#include <mutex>

#include "base/clock.h"
#include "base/json.h"
#include "worker/cameras/served_camera_testing.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

constexpr int kNet = 87;

constexpr char kPage[] = R"(<!doctype html><html><body><script>
const report = (what) => fetch('/report', {method: 'POST', body: what});
const pc = new RTCPeerConnection({iceServers: [], bundlePolicy: 'max-bundle'});
@NEGOTIATE@
(async () => {
  try {
    pc.addTransceiver('video', {direction: 'recvonly'});
    await negotiate(pc);
    for (let sent = false; !sent; await new Promise((done) => setTimeout(done, 200))) {
      (await pc.getStats()).forEach((r) => {
        if (sent || r.type !== 'inbound-rtp' || r.kind !== 'video' || !(r.framesDecoded > 0)) return;
        report('decoded ' + r.frameWidth + 'x' + r.frameHeight);
        sent = true;
      });
    }
  } catch (e) {
    report('error ' + e);
  }
})();
</script></body></html>)";

class PlaybackBrowserTest : public testing::ServedCameraTest {
 protected:
  void SetUp() override {
    since_ = base::SystemClock().NowMs();
    Serve(kNet, {"--main", "/stream1"}, [](const std::string& url) {
      return json::Json({{"provider", "rtsp"}, {"name", "Hall"}, {"url", url + "/stream1"}});
    });
  }

  // The browser's offer creates the session, which plays from before the
  // camera was added.
  std::string Answer(const std::string& offer) {
    json::Json body = {{"did", did_}, {"start_ms", since_}, {"sdp", offer}, {"mid", "0"}};
    auto r = Curl("POST", "/v1/playback/sessions", body.dump());
    if (r.status != 201) {
      reports_.Add("hub answered " + std::to_string(r.status) + " " + r.text);
      return "";
    }
    std::lock_guard lock(mu_);
    session_ = r.body["id"];
    return r.body["sdp"];
  }

  int64_t since_ = 0;
  std::mutex mu_;
  std::string session_;  // guarded by mu_
};

TEST_F(PlaybackBrowserTest, ChromiumPlaysTheRecordingAndTheRoutesSteerIt) {
  // The ring's first segment is written 30 to 90 s after recording starts;
  // until then nothing is recorded and creation answers 404.
  Curled first;
  ASSERT_TRUE(testkit::WaitUntil(
      [&] {
        first = Curl("POST", "/v1/playback/sessions", json::Json({{"did", did_}, {"start_ms", since_}}).dump());
        return first.status != 404;
      },
      seconds(120)))
      << first.text << hub_->Log();
  ASSERT_EQ(first.status, 201) << first.text;
  EXPECT_EQ(Curl("DELETE", "/v1/playback/sessions/" + first.body["id"].get<std::string>()).status, 204);

  StartBrowser(kPage, [this](const std::string& offer) { return Answer(offer); });
  auto decoded = reports_.WaitFor("decoded ", seconds(45));
  ASSERT_TRUE(decoded) << reports_.All() << hub_->Log();
  EXPECT_EQ(*decoded, "decoded 320x240");

  std::string id;
  {
    std::lock_guard lock(mu_);
    id = session_;
  }
  const std::string path = "/v1/playback/sessions/" + id;
  auto got = Curl("GET", path);
  ASSERT_EQ(got.status, 200) << got.text;
  EXPECT_EQ(got.body["source"], "loop");
  EXPECT_EQ(got.body["slots"][0]["did"], did_);
  EXPECT_EQ(Curl("PATCH", path, R"({"speed":4})").status, 200);
  EXPECT_EQ(Curl("GET", path).body["speed"], 4);
  EXPECT_EQ(Curl("PATCH", path, json::Json({{"paused", true}, {"start_ms", since_}}).dump()).status, 200);
  got = Curl("GET", path);
  EXPECT_EQ(got.body["paused"], true);
  EXPECT_EQ(got.body["state"], "paused");
  EXPECT_EQ(got.body["position_ms"], since_);
  EXPECT_EQ(Curl("DELETE", path).status, 204);
  EXPECT_EQ(Curl("GET", path).status, 404);
}

}  // namespace
}  // namespace tavrel::worker
