#include "provider/rtsp/cameras.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "provider/errors.h"
#include "store/cameras.h"
#include "store/store.h"
#include "testkit/error_text.h"
#include "testkit/tempdir.h"

namespace tavrel::provider::rtsp {
namespace {

// Moves on by one millisecond at each reading, so rows keep their order.
class TickingClock : public base::Clock {
 public:
  int64_t NowMs() const override { return int64_t{1'700'000'000'000} + ticks_++; }
  bool SleepFor(base::Millis, std::stop_token stop) override { return !stop.stop_requested(); }

 private:
  mutable std::atomic<int64_t> ticks_{0};
};

class CamerasTest : public ::testing::Test {
 protected:
  CamerasTest() : store_(store::Store::Open(dir_.path())) {
    opts_.store = store_.get();
    opts_.clock = &clock_;
    opts_.probe = [this](const std::string& ip, uint16_t port) {
      std::lock_guard lock(probed_mu_);  // cameras are probed in parallel
      probed_.push_back(ip + ":" + std::to_string(port));
      return ip == "192.168.1.10";
    };
    opts_.resolve = [this](const std::string& url) {
      resolved_.push_back(url);
      return std::string("rtsp://192.168.1.20:554/profile");
    };
    opts_.profiles = [](const std::string&) { return profiles; };
  }

  Cameras Make() { return Cameras(opts_); }
  std::string Error(const std::function<void()>& f) { return testkit::ErrorText(f); }

  static inline int profiles = 3;
  TickingClock clock_;
  testkit::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  CamerasOptions opts_;
  std::mutex probed_mu_;
  std::vector<std::string> probed_, resolved_;
};

Connection Conn(std::string name, std::string url) {
  Connection c;
  c.name = std::move(name);
  c.url = std::move(url);
  return c;
}

TEST_F(CamerasTest, AddTakesCredentialsOutOfTheUrl) {
  Cameras cams = Make();
  const Camera cam = cams.Add(Conn("Hall", "RTSP://admin:p%40ss@192.168.1.10:8554/stream1"));
  EXPECT_TRUE(cam.did.starts_with("rtsp:"));
  EXPECT_EQ(cam.did.size(), 17u);
  EXPECT_EQ(cam.model, "rtsp");
  EXPECT_EQ(cam.ip, "192.168.1.10");
  const Connection c = cams.Get(cam.did);
  EXPECT_EQ(c.url, "rtsp://192.168.1.10:8554/stream1");
  EXPECT_EQ(c.username, "admin");
  EXPECT_EQ(c.password, "");
  EXPECT_TRUE(c.has_password);
  // The row holds neither URL nor password in the clear.
  const store::ManualCamera row = store::GetManualCamera(*store_, cam.did);
  EXPECT_TRUE(row.connection.starts_with("v1."));
  EXPECT_EQ(row.connection.find("p@ss"), std::string::npos);
  EXPECT_EQ(row.created_ms, 1'700'000'000'000);  // the first tick
  EXPECT_EQ(cams.Target(cam.did, "main").url, "rtsp://admin:p%40ss@192.168.1.10:8554/stream1");

  // An explicit password wins over one in the URL; an onvif URL makes the model "onvif".
  Connection o = Conn("Door", "onvif://u:url-pw@192.168.1.20");
  o.password = "explicit";
  const Camera door = cams.Add(o);
  EXPECT_EQ(door.model, "onvif");
  EXPECT_EQ(cams.Target(door.did, "main").url, "rtsp://192.168.1.20:554/profile");
  EXPECT_EQ(resolved_.back(), "onvif://u:explicit@192.168.1.20");
}

TEST_F(CamerasTest, SealedTextOpensOnlyUnderItsOwnId) {
  Cameras cams = Make();
  const Camera a = cams.Add(Conn("A", "rtsp://192.168.1.10/a"));
  const Camera b = cams.Add(Conn("B", "rtsp://192.168.1.10/b"));
  store::ManualCamera row_b = store::GetManualCamera(*store_, b.did);
  const std::string sealed_a = store::GetManualCamera(*store_, a.did).connection;
  for (const std::string& bad : {sealed_a, sealed_a.substr(3), sealed_a + "=", std::string("v1.AAAA"),
                                 std::string("v1.!!!!"), std::string("")}) {
    row_b.connection = bad;
    store::PutManualCamera(*store_, row_b);
    EXPECT_EQ(Error([&] { cams.Get(b.did); }), "rtsp: connection damaged") << bad;
  }
  // A damaged record stays in the list, offline and without address; it cannot be edited.
  const auto list = cams.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].did, a.did);
  EXPECT_TRUE(list[0].online);
  EXPECT_EQ(list[1].ip, "");
  EXPECT_FALSE(list[1].online);
  EXPECT_EQ(Error([&] { cams.Update(b.did, Connection{}, std::nullopt); }), "rtsp: connection damaged");
  EXPECT_EQ(Error([&] { cams.Target(b.did, "main"); }), "rtsp: camera " + b.did + ": rtsp: connection damaged");
  EXPECT_EQ(cams.StreamFingerprint(b.did, "m"), "m");
}

TEST_F(CamerasTest, ValidationLimits) {
  Cameras cams = Make();
  const std::string url1024 = "rtsp://192.168.1.10/" + std::string(1024 - 20, 'a');
  ASSERT_EQ(url1024.size(), 1024u);
  std::string name64;
  for (int i = 0; i < 64; ++i) name64 += "é";
  struct Case {
    Connection c;
    std::string error;  // empty: accepted
  };
  Connection long_user = Conn("x", "rtsp://192.168.1.10/");
  long_user.username = std::string(257, 'u');
  Connection user256 = Conn("x", "rtsp://192.168.1.10/");
  user256.username = std::string(256, 'u');
  Connection bad_brand = Conn("x", "rtsp://192.168.1.10/");
  bad_brand.brand = "Tapo";
  Connection bad_model = Conn("x", "rtsp://192.168.1.10/");
  bad_model.model = std::string(65, 'm');
  Connection bad_sd = Conn("x", "rtsp://192.168.1.10/");
  bad_sd.sd_url = "http://192.168.1.10/";
  const std::vector<Case> cases = {
      {Conn("x", url1024), ""},
      {Conn("x", url1024 + "a"), "provider: url is at most 1024 characters"},
      {Conn(name64, "rtsp://192.168.1.10/"), ""},
      {Conn(name64 + "é", "rtsp://192.168.1.10/"), "provider: name is required, at most 64 characters"},
      {Conn("a\nb", "rtsp://192.168.1.10/"), "provider: name is required, at most 64 characters"},
      {Conn("", "rtsp://192.168.1.10/"), "provider: name is required, at most 64 characters"},
      {Conn(" spaced ", "rtsp://192.168.1.10/"), ""},
      {Conn("x", ""), "provider: url is required"},
      {Conn("x", "http://192.168.1.10/"), "provider: url must be an rtsp://, rtsps:// or onvif:// URL with a host"},
      {Conn("x", "rtsp:/no-host"), "provider: url must be an rtsp://, rtsps:// or onvif:// URL with a host"},
      {Conn("x", "rtsp://192.168.1.10/#frag"), "provider: url must be an rtsp://, rtsps:// or onvif:// URL with a host"},
      {Conn("x", "rtsp://8.8.8.8/"), "provider: the camera must be on the local network"},
      {Conn("x", "rtsp://127.0.0.1/"), "provider: the camera must be on the local network"},
      {Conn("x", "rtsp://[fe80::1]/"), "provider: the camera must be on the local network"},
      {Conn("x", "rtsp://camera.example/"), ""},  // names are looked up at each dial
      {user256, ""},
      {long_user, "provider: username and password are at most 256 characters"},
      {bad_brand, "provider: brand is not one of GET /v1/camera-brands"},
      {bad_model, "provider: model is at most 64 characters"},
      {bad_sd, "provider: sd_url must be an rtsp://, rtsps:// or onvif:// URL with a host"},
  };
  for (const Case& c : cases) EXPECT_EQ(Error([&] { cams.Add(c.c); }), c.error) << c.c.name << " " << c.c.url;
  opts_.policy.allow_public = true;
  EXPECT_EQ(Error([&] { Make().Add(Conn("x", "rtsp://8.8.8.8/")); }), "");
}

TEST_F(CamerasTest, UpdateKeepsAndReplaces) {
  Cameras cams = Make();
  Connection c = Conn("Hall", "rtsp://admin:pw@192.168.1.10/main");
  c.sd_url = "rtsp://192.168.1.10/sub";
  c.brand = "tapo";
  const Camera cam = cams.Add(c);
  const std::string fp = cams.StreamFingerprint(cam.did, "rtsp");
  EXPECT_EQ(fp.size(), 4u + 1 + 12);

  // No URL keeps it; no SD URL removes it; no user name clears it; no password keeps it.
  cams.Update(cam.did, Conn("", ""), std::nullopt);
  Connection got = cams.Get(cam.did);
  EXPECT_EQ(got.url, "rtsp://192.168.1.10/main");
  EXPECT_EQ(got.sd_url, "");
  EXPECT_EQ(got.username, "");
  EXPECT_TRUE(got.has_password);
  EXPECT_EQ(got.brand, "tapo");  // an empty brand keeps the stored one
  EXPECT_EQ(got.name, "Hall");
  EXPECT_NE(cams.StreamFingerprint(cam.did, "rtsp"), fp);  // the SD URL changed

  const std::string fp2 = cams.StreamFingerprint(cam.did, "rtsp");
  Connection rename = Conn("Garden", "");
  rename.username = "bob";
  cams.Update(cam.did, rename, std::string("new-pw"));
  got = cams.Get(cam.did);
  EXPECT_EQ(got.name, "Garden");
  EXPECT_EQ(cams.StreamFingerprint(cam.did, "rtsp"), fp2);  // credentials do not change it
  EXPECT_EQ(cams.Target(cam.did, "main").url, "rtsp://bob:new-pw@192.168.1.10/main");
  EXPECT_EQ(Error([&] { cams.Update(cam.did, Conn(std::string(65, 'n'), ""), std::nullopt); }),
            "provider: name is at most 64 characters");
  EXPECT_EQ(store::GetManualCamera(*store_, cam.did).created_ms, 1'700'000'000'000);
}

TEST_F(CamerasTest, RowsOfOtherProvidersAreNotOurs) {
  Cameras cams = Make();
  store::PutManualCamera(*store_, store::ManualCamera{"other:1", "other", "n", "m", "x", 1, ""});
  for (auto f : std::vector<std::function<void()>>{[&] { cams.Get("other:1"); }, [&] { cams.Remove("other:1"); },
                                                   [&] { cams.Get("rtsp:000000000000"); }}) {
    const Sentinel* s = nullptr;
    testkit::ErrorText(f, &s);
    EXPECT_EQ(s, &store::kErrNotFound);
  }
  EXPECT_TRUE(cams.List().empty());
  const Camera cam = cams.Add(Conn("x", "rtsp://192.168.1.10/"));
  cams.Remove(cam.did);
  EXPECT_TRUE(cams.List().empty());
}

TEST_F(CamerasTest, QualitiesAndLevels) {
  Cameras cams = Make();
  const Camera plain = cams.Add(Conn("p", "rtsp://192.168.1.10/main"));
  EXPECT_EQ(Error([&] { cams.Target(plain.did, "sub"); }), "rtsp: camera " + plain.did + " has no SD URL");
  EXPECT_EQ(Error([&] { cams.Target(plain.did, "p2"); }),
            "rtsp: camera " + plain.did + " is not an ONVIF device: no profile 2");
  EXPECT_EQ(cams.Target(plain.did, "p6").url, "rtsp://192.168.1.10/main");  // "p6" is like "main"
  EXPECT_EQ(cams.Target(plain.did, "sd").url, "rtsp://192.168.1.10/main");
  EXPECT_EQ(cams.StreamLevels(plain.did), (std::vector<std::string>{"main"}));

  const Camera onvif = cams.Add(Conn("o", "onvif://192.168.1.20"));
  cams.Target(onvif.did, "sd");
  EXPECT_EQ(resolved_.back(), "onvif://192.168.1.20?subtype=1");
  const Camera two = cams.Add(Conn("t", "onvif://192.168.1.20:8080/?subtype=2"));
  cams.Target(two.did, "sd");
  EXPECT_EQ(resolved_.back(), "onvif://192.168.1.20:8080/?subtype=2");
  cams.Target(two.did, "p4");
  EXPECT_EQ(resolved_.back(), "onvif://192.168.1.20:8080/?subtype=4");

  profiles = 3;
  EXPECT_EQ(cams.StreamLevels(onvif.did), (std::vector<std::string>{"main", "p1", "p2"}));
  const Camera sub1 = cams.Add(Conn("s", "onvif://192.168.1.20/?subtype=1"));
  EXPECT_EQ(cams.StreamLevels(sub1.did), (std::vector<std::string>{"main", "p0", "p2"}));
  profiles = 9;
  EXPECT_EQ(cams.StreamLevels(onvif.did), (std::vector<std::string>{"main", "p1", "p2", "p3", "p4", "p5"}));
}

TEST_F(CamerasTest, ListProbesDefaultPorts) {
  Cameras cams = Make();
  cams.Add(Conn("a", "rtsp://192.168.1.10/"));
  cams.Add(Conn("b", "rtsps://192.168.1.11/"));
  cams.Add(Conn("c", "onvif://[fd00::5]/"));
  const auto list = cams.List();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2].ip, "fd00::5");
  std::sort(probed_.begin(), probed_.end());
  EXPECT_EQ(probed_, (std::vector<std::string>{"192.168.1.10:554", "192.168.1.11:322", "fd00::5:80"}));
}

}  // namespace
}  // namespace tavrel::provider::rtsp
