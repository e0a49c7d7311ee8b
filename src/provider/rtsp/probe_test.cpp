#include "provider/rtsp/probe.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "provider/rtsp/address.h"
#include "provider/errors.h"
#include "provider/rtsp/text.h"

namespace tavrel::provider::rtsp {
namespace {

// A scripted camera: which ports answer, what ONVIF says, which RTSP URLs
// describe (and which refuse the password), and a record of what was asked.
struct FakeCamera {
  std::set<uint16_t> open = {554};
  std::optional<OnvifDevice> device;
  bool onvif_refuses = false;
  std::set<std::string> streams;  // URLs without credentials that describe
  bool wrong_password = false;
  std::mutex mu;
  std::vector<uint16_t> tested;
  std::vector<std::string> onvif_asked, described;

  ProbeNet Net() {
    ProbeNet n;
    n.reachable = [this](const std::string&, uint16_t p) {
      std::lock_guard lock(mu);
      tested.push_back(p);
      return open.count(p) > 0;
    };
    n.onvif = [this](const Deadline&, const std::string& url, const std::string&, const std::string&) {
      onvif_asked.push_back(url);
      if (onvif_refuses) throw Error(kErrOnvifAuth);
      if (!device) throw Error("onvif: HTTP 404");
      return *device;
    };
    n.describe = [this](const Deadline&, const std::string& url) {
      described.push_back(url);
      if (wrong_password) throw Error("rtsp: DESCRIBE: 401 Unauthorized: wrong user/pass");
      const size_t at = url.find('@');
      const std::string bare = at == std::string::npos ? url : url.substr(0, url.find("//") + 2) + url.substr(at + 1);
      if (!streams.count(bare)) throw Error("rtsp: DESCRIBE: 404 Not Found");
      return StreamInfo{"H264", 0, 0};
    };
    return n;
  }
};

ProbeResult ProbeFake(FakeCamera& cam, const std::string& brand, int port = 0, const std::string& user = "",
                const std::string& pw = "") {
  return ProbeCamera(cam.Net(), TargetPolicy{}, {}, brand, "192.168.1.50", port, user, pw);
}

TEST(Probe, PortsTested) {
  struct Case {
    std::string brand;
    int port;
    std::set<uint16_t> want;
  };
  for (const Case& c : std::vector<Case>{{"hikvision", 0, {554, 80}},
                                         {"hikvision", 8554, {8554, 80}},
                                         {"vigi", 2020, {2020, 80}},
                                         {"onvif", 0, {554, 80, 8000, 2020, 8080, 8899}}}) {
    FakeCamera cam;
    cam.open.clear();
    EXPECT_THROW(ProbeFake(cam, c.brand, c.port), Error);
    EXPECT_EQ(std::set<uint16_t>(cam.tested.begin(), cam.tested.end()), c.want) << c.brand;
    EXPECT_EQ(cam.tested.size(), c.want.size()) << "each port once";
  }
}

TEST(Probe, OnvifFirstOnlyForItsBrands) {
  FakeCamera cam;
  cam.open = {554, 2020, 80};
  cam.device = OnvifDevice{"TP-Link", "C200", {"rtsp://10.9.9.9/stream1", "rtsps://10.9.9.9/stream2"}};
  cam.streams = {"rtsp://192.168.1.50:554/stream1", "rtsps://192.168.1.50:322/stream2"};
  const ProbeResult tapo = ProbeFake(cam, "tapo", 0, "admin", "pw");
  EXPECT_EQ(cam.onvif_asked, std::vector<std::string>{"http://192.168.1.50:2020/onvif/device_service"});
  EXPECT_EQ(tapo.source, "onvif");
  EXPECT_EQ(tapo.url, "rtsp://192.168.1.50:554/stream1");
  EXPECT_EQ(tapo.sd_url, "rtsps://192.168.1.50:322/stream2");
  EXPECT_EQ(tapo.name, "Tapo C200");
  EXPECT_EQ(cam.described.front(), "rtsp://admin:pw@192.168.1.50:554/stream1");

  FakeCamera hik;
  hik.open = {554, 80};
  hik.device = cam.device;
  hik.streams = {"rtsp://192.168.1.50:554/Streaming/Channels/101"};
  const ProbeResult r = ProbeFake(hik, "hikvision");
  EXPECT_TRUE(hik.onvif_asked.empty());
  EXPECT_EQ(r.source, "paths");
  EXPECT_EQ(r.name, "Hikvision");
  EXPECT_EQ(r.sd_url, "");
}

TEST(Probe, SecondUriBecomesMainWhenTheFirstFails) {
  FakeCamera cam;
  cam.open = {80};
  cam.device = OnvifDevice{"Maker\x01", std::string(70, 'M'), {"rtsp://x/one", "rtsp://x/two"}};
  cam.streams = {"rtsp://192.168.1.50:554/two"};
  const ProbeResult r = ProbeCamera(cam.Net(), TargetPolicy{}, {}, "onvif", "192.168.1.50", 0, "", "");
  EXPECT_EQ(r.url, "rtsp://192.168.1.50:554/two");
  EXPECT_EQ(r.manufacturer, "Maker");
  EXPECT_EQ(r.model, std::string(64, 'M'));
  EXPECT_EQ(r.name, std::string(64, 'M'));
}

TEST(Probe, GenericBrandTriesSubPathsOnlyAfterPaths) {
  FakeCamera cam;
  cam.open = {554, 80};
  cam.device = OnvifDevice{"", "IPC", {"rtsp://x/main"}};
  cam.streams = {"rtsp://192.168.1.50:554/main", "rtsp://192.168.1.50:554/stream2"};
  ProbeResult r = ProbeFake(cam, "onvif");
  EXPECT_EQ(r.source, "onvif");
  EXPECT_EQ(r.sd_url, "");  // the generic row's sub paths are not tried after ONVIF
  EXPECT_EQ(r.name, "IPC");

  FakeCamera paths;
  paths.open = {554};
  paths.streams = {"rtsp://192.168.1.50:554/stream1", "rtsp://192.168.1.50:554/stream2"};
  r = ProbeFake(paths, "onvif");
  EXPECT_EQ(r.source, "paths");
  EXPECT_EQ(r.sd_url, "rtsp://192.168.1.50:554/stream2");
}

TEST(Probe, Failures) {
  FakeCamera none;
  none.open.clear();
  try {
    ProbeFake(none, "tapo");
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrUnreachable));
  }
  FakeCamera refused;  // ONVIF refused, RTSP open, no path worked
  refused.open = {554, 80};
  refused.onvif_refuses = true;
  try {
    ProbeFake(refused, "onvif");
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrWrongPassword));
  }
  FakeCamera wrong;
  wrong.wrong_password = true;
  try {
    ProbeFake(wrong, "hikvision", 0, "admin", "secret-pw");
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrWrongPassword));
    EXPECT_EQ(std::string(e.what()).find("secret-pw"), std::string::npos);
  }
  EXPECT_EQ(wrong.described.size(), 1u);  // at once, on the first candidate
  FakeCamera off;
  off.open = {2020};
  try {
    ProbeFake(off, "tapo");
    FAIL();
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrRTSPOff));
  }
  FakeCamera cam;
  EXPECT_THROW(ProbeFake(cam, "tapo", -1), Invalid);
  EXPECT_THROW(ProbeFake(cam, "tapo", 0, std::string(257, 'u')), Invalid);
  EXPECT_THROW(ProbeFake(cam, "nothing-there", 0), Invalid);
}

TEST(Probe, Hosts) {
  EXPECT_EQ(ProbeHost(" [fe80::1] "), "fe80::1");
  EXPECT_EQ(ProbeHost("::ffff:192.168.1.2"), "192.168.1.2");
  EXPECT_EQ(ProbeHost("cam.local"), "cam.local");
  EXPECT_EQ(ProbeHost(std::string(253, 'a')), std::string(253, 'a'));
  for (const std::string& bad : {std::string(254, 'a'), std::string("a:b"), std::string("a b"), std::string(""),
                                 std::string("u@h"), std::string("h/p")})
    EXPECT_THROW(ProbeHost(bad), Invalid) << bad;
  EXPECT_EQ(SameHost(" rtsp://user:pw@10.0.0.9:8554/a?b=1#f ", "192.168.1.2"), "rtsp://192.168.1.2:8554/a?b=1");
  EXPECT_EQ(SameHost("rtsps://h/x", "192.168.1.2"), "rtsps://192.168.1.2:322/x");
  EXPECT_EQ(SameHost("rtsp://h/x", "fd00::1"), "rtsp://[fd00::1]:554/x");
  EXPECT_EQ(SameHost("http://h/x", "192.168.1.2"), "");
  EXPECT_EQ(SameHost("rtsp:opaque", "192.168.1.2"), "");
  EXPECT_EQ(Clip(" \x01 abc\x7f "), "abc");
}

std::vector<std::string> FakeLookup(std::string_view host) {
  if (host == "cam.home") return {"192.168.1.9"};
  if (host == "rebind.example") return {"192.168.1.9", "127.0.0.1"};
  throw Error("rtsp: look up " + std::string(host) + ": not found");
}

TEST(Address, Targets) {
  TargetPolicy p;
  p.lookup = FakeLookup;
  EXPECT_EQ(CheckTarget(p, "192.168.1.9", 554), "192.168.1.9");
  EXPECT_EQ(CheckTarget(p, "::ffff:10.0.0.1", 554), "10.0.0.1");
  EXPECT_EQ(CheckTarget(p, "cam.home", 554), "192.168.1.9");
  EXPECT_EQ(CheckTarget(p, "fd12::1", 554), "fd12::1");
  for (const char* bad : {"8.8.8.8", "127.0.0.1", "::1", "169.254.169.254", "fe80::1", "0.0.0.0", "224.0.0.1",
                          "rebind.example"})
    EXPECT_THROW(CheckTarget(p, bad, 554), Invalid) << bad;
  EXPECT_THROW(CheckTarget(p, "nowhere", 554), Error);
  p.allow_public = true;
  EXPECT_EQ(CheckTarget(p, "8.8.8.8", 554), "8.8.8.8");
  EXPECT_THROW(CheckTarget(p, "127.0.0.1", 554), Invalid);  // never the hub itself
  EXPECT_TRUE(IsLocalIp("169.254.1.1"));
  EXPECT_TRUE(IsLocalIp("::ffff:172.16.0.1"));
  EXPECT_FALSE(IsLocalIp("172.32.0.1"));
}

}  // namespace
}  // namespace tavrel::provider::rtsp
