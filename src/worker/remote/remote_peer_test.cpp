// A shared viewer outside the home, as it meets the hub: the worker and the
// fake cloud in the hub's network namespace, linked; headless Chromium in
// another namespace offers video and a "state" channel, its offer carried
// by the fake cloud's scripted viewer and signed with the viewer's key; the
// shared camera plays ffmpeg-made H.264.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "codec/test_streams.h"
#include "live/browser_testing.h"
#include "live/media.h"
#include "live/test_helpers.h"
#include "sharing/viewer.h"
#include "testkit/fake_cloud.h"
#include "testkit/netns.h"
#include "testkit/process.h"
#include "webrtc/transport_testing.h"
#include "worker/owner/owner_api_testing.h"

namespace tavrel::worker {
namespace {

using std::chrono::seconds;

constexpr char kPage[] = R"(<!doctype html><html><body><script>
const report = (what) => fetch('/report', {method: 'POST', body: what}).then((r) => r.ok, () => false);
const pc = new RTCPeerConnection({iceServers: [], bundlePolicy: 'max-bundle'});
pc.onconnectionstatechange = () => report('state ' + pc.connectionState);
const state = pc.createDataChannel('state');
state.onopen = () => state.send(JSON.stringify({type: 'subscribe', topics: ['slots']}));
state.onmessage = (m) => { if (String(m.data).includes('camera_not_found')) report('refused ' + m.data); };
@WATCH@
async function askWhenTold() {
  for (;;) {
    const ask = await (await fetch('/ask', {method: 'POST'})).text();
    if (ask !== 'none' && state.readyState === 'open') { state.send(ask); return; }
    await new Promise((done) => setTimeout(done, 200));
  }
}
@NEGOTIATE@
(async () => {
  try {
    pc.addTransceiver('video', {direction: 'recvonly'});
    await negotiate(pc);
    watch();
    askWhenTold();
  } catch (e) {
    report('error ' + e);
  }
})();
</script></body></html>)";

// The hub's fixture, built inside the hub's namespace.
struct Hub : PairedApiTest {
  Hub() { config_.clock = &base::SystemClock(); }
  void Configure(Config& c) override { c.allow_insecure_cloud = true; }
  void TestBody() override {}
};

class RemotePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    hosts_ = std::make_unique<webrtc::testing::TwoHosts>();
    frames_ = Clip();
    ASSERT_FALSE(frames_.empty()) << "ffmpeg made no clip";
  }
  void TearDown() override {
    browser_.reset();
    if (hosts_) hosts_->hub.Call([&] {
      player_ = {};
      hub_.reset();
      cloud_.reset();
    });
  }

  // Length-prefixed access units of a 320x240 clip ffmpeg encodes.
  std::vector<base::Bytes> Clip() {
    const auto file = dir_ / "clip.h264";
    auto r = testkit::Run({"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                           "testsrc=size=320x240:rate=10", "-frames:v", "30", "-c:v", "libx264", "-profile:v",
                           "baseline", "-pix_fmt", "yuv420p", "-g", "10", "-bf", "0", "-f", "h264", "-y",
                           file.string()});
    if (r.exit_code != 0) return {};
    std::ifstream in(file, std::ios::binary);
    base::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<base::Bytes> out;
    for (const auto& au : codec::testing::AccessUnits(codec::Codec::kH264, bytes)) {
      out.push_back(codec::testing::LengthPrefixed(au));
    }
    return out;
  }

  // The hub, paired, linked to the fake cloud, sharing camera 101 (not
  // 102) with the viewer; the camera plays while the test runs.
  void StartHub() {
    hosts_->hub.Call([&] {
      cloud_ = std::make_unique<testkit::FakeCloud>(nullptr);
      hub_ = std::make_unique<Hub>();
      hub_->SetUp();
      hub_->mi_->SetReady(true);
      hub_->PutMiCamera("101", "192.0.2.11", true);
      hub_->PutMiCamera("102", "192.0.2.12", true);
      hub_->mi_->SetCameras({Hub::MiCamera("101", "192.0.2.11", true), Hub::MiCamera("102", "192.0.2.12", true)});
      hub_->mi_->SetDial([this](std::stop_token) {
        auto p = std::make_shared<live::testing::TestProducer>(std::vector<live::Media>{live::testing::RecvMedia(
            "video", {live::testing::VideoCodec("H264", "", live::Codec::kWholeAccessUnits)})});
        std::lock_guard lock(mu_);
        producers_.push_back(p);
        return p;
      });
      player_ = std::jthread([this](std::stop_token stop) {
        for (uint32_t i = 0; !stop.stop_requested(); ++i) {
          std::vector<std::shared_ptr<live::testing::TestProducer>> now;
          {
            std::lock_guard lock(mu_);
            now = producers_;
          }
          for (auto& p : now) p->Push("video", live::OwnedPacket(frames_[i % frames_.size()], i * 9000));
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
      });
      ASSERT_EQ(hub_->PostGrant(hub_->Grant("g1", 1, {"101"})).status, 201);
      // The sharing fixture's recorder gives way to the viewer registry.
      hub_->worker_->shares().SetSharedViewers(
          std::shared_ptr<SharedViewers>(&hub_->worker_->shares().Registry(), [](SharedViewers*) {}));
      auto linked = hub_->Call("POST", "/v1/cloud/link",
                               json::Dump(json::Json{{"link_token", "tok"}, {"cloud_url", cloud_->BaseUrl()}}));
      ASSERT_EQ(linked.status, 200) << linked.text;
      ASSERT_TRUE(cloud_->WaitForHandshakes(1, seconds(10)));
    });
  }

  // The browser's offer, signed by the viewer and carried by the cloud.
  std::string Answer(const std::string& sdp) {
    const int64_t t = base::SystemClock().NowMs() / 1000;
    const std::string sig =
        "v1." + std::to_string(t) + "." +
        base::Base64UrlEncode(hub_->viewer_.SignRaw(
            base::AsBytes(sharing::OfferMessage(kSession, hub_->worker_->WorkerId(), t, sdp))));
    json::Json offer = {{"type", "offer"},
                        {"session", kSession},
                        {"sdp", sdp},
                        {"viewer_sig", sig},
                        {"viewer", {{"device_id", "dev1"}, {"name", "Phone"}, {"account_id", "viewer-1"}}},
                        {"tracks", {{{"mid", "0"}, {"did", "101"}, {"quality", "hd"}}}}};
    auto reply = cloud_->ForwardOffer(json::Dump(offer), seconds(20));
    if (!reply) throw Error("no reply through the cloud");
    auto answer = json::Parse(*reply);
    if (answer.value("type", "") != "answer") throw Error("refused: " + *reply);
    if (!cloud_->AnswerSigned(kSession, answer["sdp"], answer["sig"])) throw Error("answer signature bad");
    return answer["sdp"];
  }

  void StartBrowser() {
    browser_ = std::make_unique<live::testing::BrowserViewer>(
        *hosts_, dir_.path(), live::testing::WithWatchSize(kPage), [this](const std::string& offer) { return Answer(offer); },
        [this](const std::string& path) -> std::optional<std::string> {
          if (path != "/ask") return std::nullopt;
          std::lock_guard lock(mu_);
          return ask_.empty() ? "none" : std::exchange(ask_, "");
        });
  }

  static constexpr char kSession[] = "sess-remote-1";
  testkit::TempDir dir_;
  std::unique_ptr<webrtc::testing::TwoHosts> hosts_;
  std::vector<base::Bytes> frames_;
  std::unique_ptr<testkit::FakeCloud> cloud_;
  std::unique_ptr<Hub> hub_;
  std::mutex mu_;
  std::vector<std::shared_ptr<live::testing::TestProducer>> producers_;  // guarded by mu_
  std::string ask_;                                                     // guarded by mu_
  std::jthread player_;
  std::unique_ptr<live::testing::BrowserViewer> browser_;
};

TEST_F(RemotePeer, ASharedViewerWatchesItsCameraAndOnlyThatOne) {
  StartHub();
  StartBrowser();
  browser_->Expect("size 320x240");

  // Another camera of the hub, asked on the state channel.
  {
    std::lock_guard lock(mu_);
    ask_ = R"({"type":"retarget","id":"r1","slots":[{"slot":"0","did":"102","quality":"hd"}]})";
  }
  const std::string refused = browser_->Expect("refused ");
  EXPECT_NE(refused.find("not shared with this viewer"), std::string::npos) << refused;

  // Revoking the grant closes the session; the hub tells the cloud.
  hosts_->hub.Call([&] { ASSERT_EQ(hub_->PostRevocation(hub_->Revocation("g1", 1)).status, 204); });
  EXPECT_TRUE(cloud_->WaitFromHost("bye", kSession, seconds(10)));
  EXPECT_TRUE(testkit::WaitUntil([&] { return hub_->worker_->shares().Registry().ViewersOnline("g1") == 0; }));
}

}  // namespace
}  // namespace tavrel::worker
