// Probing and discovery against a camera network built by the test: the hub
// in one network namespace, the camera in another (a real RTSP server and a
// fake ONVIF device with a WS-Discovery responder), joined by a veth pair.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "provider/rtsp/cameras.h"
#include "provider/rtsp/client.h"
#include "provider/rtsp/discover.h"
#include "provider/errors.h"
#include "provider/rtsp/probe.h"
#include "provider/rtsp/test_peer.h"
#include "store/store.h"
#include "testkit/error_text.h"
#include "testkit/netns.h"
#include "testkit/tempdir.h"

namespace tavrel::provider::rtsp {
namespace {

using testing::Child;
using testing::StartRtspServer;

constexpr const char* kHub = "10.77.0.1";
constexpr const char* kCam = "10.77.0.2";

class CameraNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    net_ = std::make_unique<testing::CameraNet>(77);
  }

  testing::RtspServer Rtsp(std::vector<std::string> extra) { return net_->Rtsp(std::move(extra)); }

  std::unique_ptr<Child> Onvif(std::vector<std::string> extra) {
    std::vector<std::string> argv = net_->InCam();
    argv.insert(argv.end(), {"/usr/bin/python3", TAVREL_TESTDATA "/fake_onvif.py", "--address", kCam});
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = std::make_unique<Child>(argv);
    child->WaitLine("ready");
    return child;
  }

  ProbeResult Probe(const std::string& brand, const std::string& host, int port, const std::string& user,
                    const std::string& password) {
    ProbeResult r;
    hub().Call([&] { r = ProbeCamera(WithDefaults(ProbeNet{}), TargetPolicy{}, {}, brand, host, port, user, password); });
    return r;
  }

  const Sentinel* ProbeError(const std::string& brand, int port, const std::string& user, const std::string& pw) {
    try {
      Probe(brand, kCam, port, user, pw);
    } catch (const Error& e) {
      return e.sentinel();
    }
    return nullptr;
  }

  testkit::Netns& hub() { return net_->hub; }
  std::unique_ptr<testing::CameraNet> net_;
};

TEST_F(CameraNetwork, ProbeTapoThroughOnvifWithDigest) {
  auto rtsp = Rtsp({"--user", "admin", "--password", "pw"});
  // URIs of another host are re-pointed at the probed one.
  auto onvif = Onvif({"--port", "2020", "--user", "admin", "--password", "pw", "--uri", "rtsp://192.0.2.7/cam",
                      "--uri", "rtsp://192.0.2.7:554/sub"});
  const ProbeResult r = Probe("tapo", kCam, 0, "admin", "pw");
  EXPECT_EQ(r.source, "onvif");
  EXPECT_EQ(r.url, "rtsp://10.77.0.2:554/cam");
  EXPECT_EQ(r.sd_url, "rtsp://10.77.0.2:554/sub");
  EXPECT_EQ(r.main.codec, "H264");
  EXPECT_EQ(r.main.width, 320);
  EXPECT_EQ(r.main.height, 240);
  ASSERT_TRUE(r.sub);
  EXPECT_EQ(r.sub->width, 160);
  EXPECT_EQ(r.manufacturer, "TP-Link");
  EXPECT_EQ(r.model, "C200");
  EXPECT_EQ(r.name, "Tapo C200");
  // Every ONVIF call carried a digest the device accepted.
  EXPECT_EQ(onvif->WaitLine("call GetCapabilities"), "call GetCapabilities ok");
  EXPECT_EQ(onvif->WaitLine("call GetStreamUri"), "call GetStreamUri ok");
}

TEST_F(CameraNetwork, ProbeWrongPasswordAndRtspOff) {
  {
    auto rtsp = Rtsp({"--user", "admin", "--password", "pw", "--main", "/Streaming/Channels/101"});
    auto onvif = Onvif({"--port", "2020", "--user", "admin", "--password", "pw", "--uri",
                        "rtsp://10.77.0.2/Streaming/Channels/101"});
    EXPECT_EQ(ProbeError("tapo", 0, "admin", "nope"), &kErrWrongPassword);
    EXPECT_EQ(ProbeError("hikvision", 0, "admin", "nope"), &kErrWrongPassword);  // by the paths' 401
  }
  // ONVIF answers but gives no usable stream, and RTSP is closed.
  auto onvif = Onvif({"--port", "2020", "--uri", "http://10.77.0.2/not-rtsp"});
  EXPECT_EQ(ProbeError("tapo", 0, "", ""), &kErrRTSPOff);
  EXPECT_EQ(ProbeError("hikvision", 9999, "", ""), &kErrUnreachable);
}

TEST_F(CameraNetwork, ProbeByBrandPaths) {
  auto rtsp = Rtsp({"--codec", "h265", "--main", "/Streaming/Channels/101", "--sub", "/Streaming/Channels/102"});
  // Device information refused with 401: the probe leaves ONVIF and succeeds by paths.
  auto onvif = Onvif({"--port", "80", "--info-401", "--uri", "rtsp://10.77.0.2/none"});
  const ProbeResult r = Probe("hikvision", kCam, 0, "", "");
  EXPECT_EQ(r.source, "paths");
  EXPECT_EQ(r.url, "rtsp://10.77.0.2:554/Streaming/Channels/101");
  EXPECT_EQ(r.sd_url, "rtsp://10.77.0.2:554/Streaming/Channels/102");
  EXPECT_EQ(r.main.codec, "H265");
  EXPECT_EQ(r.main.width, 320);
  EXPECT_EQ(r.main.height, 240);
  EXPECT_EQ(r.name, "Hikvision");
  // A brand whose paths the camera does not serve.
  EXPECT_EQ(ProbeError("dahua", 0, "", ""), &kErrNoStream);
}

TEST_F(CameraNetwork, ProbeRefusesTargetsOffTheHomeNetwork) {
  for (const std::string host : {"127.0.0.1", "169.254.169.254", "8.8.8.8", "[::1]", "0.0.0.0"})
    EXPECT_THROW(Probe("onvif", host, 0, "", ""), Invalid) << host;
  EXPECT_THROW(Probe("onvif", kHub, 8444, "", ""), Invalid);  // the hub's own API listener
  EXPECT_THROW(Probe("nope", kCam, 0, "", ""), Invalid);
  EXPECT_THROW(Probe("onvif", "bad host", 0, "", ""), Invalid);
  EXPECT_THROW(Probe("onvif", kCam, 70000, "", ""), Invalid);
}

TEST_F(CameraNetwork, DiscoverFindsTheCamera) {
  auto rtsp = Rtsp({});
  auto onvif = Onvif({"--port", "2020", "--discovery", "--uri", "rtsp://10.77.0.2/cam"});
  std::vector<Found> found;
  hub().Call([&] { found = Discover(WithDefaults(DiscoverNet{}), false, {}, {}); });
  ASSERT_EQ(found.size(), 1u) << FoundJson(found.empty() ? Found{} : found[0]).dump();
  const Found& f = found[0];
  EXPECT_EQ(f.host, kCam);
  EXPECT_EQ(f.ports, (std::vector<uint16_t>{554, 2020}));
  EXPECT_EQ(f.onvif, "http://10.77.0.2:2020/onvif/device_service");  // 0.0.0.0 became the sender
  EXPECT_EQ(f.name, "Front door cam");
  EXPECT_EQ(f.model, "C200");
  EXPECT_EQ(f.brand, "tapo");
  EXPECT_EQ(f.mac.size(), 17u);  // from the neighbour table of the hub's namespace
  EXPECT_NO_THROW(onvif->WaitLine("probe from 10.77.0.1"));

  // A host the store already knows is left out.
  hub().Call([&] { found = Discover(WithDefaults(DiscoverNet{}), false, {}, {kCam}); });
  EXPECT_TRUE(found.empty());
}

// Plays a dial target until a few RTP packets with the marker bit arrived
// (the bound only guards against a hang).
void PlayTarget(const std::string& url) {
  Client client(url);
  client.Connect();
  ASSERT_FALSE(client.Describe().empty());
  std::mutex mu;
  std::condition_variable cv;
  int markers = 0;
  client.Play({0}, [&](size_t, const RtpPacket& p) {
    std::lock_guard lock(mu);
    markers += p.marker;
    cv.notify_all();
  });
  std::thread runner([&] { client.Run(); });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return markers >= 5; }));
  }
  client.Stop();
  runner.join();
}

TEST_F(CameraNetwork, ManualOnvifCameraDialsThroughItsProfiles) {
  auto rtsp = Rtsp({"--user", "admin", "--password", "pw"});
  auto onvif = Onvif({"--port", "2020", "--user", "admin", "--password", "pw", "--uri", "rtsp://10.77.0.2/cam",
                      "--uri", "rtsp://10.77.0.2/sub"});
  testkit::TempDir dir;
  auto db = store::Store::Open(dir.path());
  CamerasOptions opts;
  opts.store = db.get();
  Cameras cams(opts);
  Connection c;
  c.name = "Door";
  c.url = "onvif://10.77.0.2:2020";
  c.username = "admin";
  c.password = "pw";
  const std::string id = cams.Add(c).did;
  hub().Call([&] {
    EXPECT_EQ(cams.StreamLevels(id), (std::vector<std::string>{"main", "p1"}));
    const std::string main = cams.Target(id, "main").url;
    EXPECT_EQ(main, "rtsp://admin:pw@10.77.0.2/cam");
    EXPECT_EQ(cams.Target(id, "sd").url, "rtsp://admin:pw@10.77.0.2/sub");  // profile 1
    PlayTarget(main);
    const auto list = cams.List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_TRUE(list[0].online);
  });
  // A wrong password: the device refuses the profile look-up.
  cams.Update(id, Connection{}, std::string("wrong"));
  hub().Call([&] {
    const std::string err = testkit::ErrorText([&] { cams.Target(id, "main"); });
    EXPECT_EQ(err, "rtsp: onvif: onvif: not authorized");
    EXPECT_EQ(cams.StreamLevels(id), (std::vector<std::string>{"main"}));  // profiles unknown, no error
  });
}

TEST_F(CameraNetwork, RtspBannerOfARealServer) {
  auto rtsp = Rtsp({});
  std::string banner;
  hub().Call([&] { banner = RtspBanner(Deadline::In(std::chrono::seconds(5)), kCam, 554); });
  EXPECT_NE(banner.find("GStreamer"), std::string::npos) << banner;
}

}  // namespace
}  // namespace tavrel::provider::rtsp
