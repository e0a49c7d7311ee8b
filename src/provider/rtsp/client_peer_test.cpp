// The RTSP client against a real server (gst-rtsp-server) on loopback.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "provider/rtsp/client.h"
#include "provider/rtsp/test_peer.h"
#include "testkit/netns.h"
#include "testkit/tempdir.h"

namespace tavrel::provider::rtsp {
namespace {

using testing::StartRtspServer;

// NAL unit types seen at the start of each RTP payload (the type inside a
// fragmentation unit's header when it starts a unit).
int NalType(bool h265, std::span<const uint8_t> p) {
  if (p.size() < 3) return -1;
  if (!h265) {
    int t = p[0] & 0x1f;
    if (t == 28 && (p[1] & 0x80)) return p[1] & 0x1f;  // FU-A start
    if (t == 24 && p.size() > 3) return p[3] & 0x1f;   // STAP-A: first unit
    return t;
  }
  int t = (p[0] >> 1) & 0x3f;
  if (t == 49 && (p[2] & 0x80)) return p[2] & 0x3f;     // FU start
  if (t == 48 && p.size() > 5) return (p[4] >> 1) & 0x3f;  // AP: first unit
  return t;
}

// Collects packets until a keyframe and a few complete access units arrived.
struct Sink {
  bool h265 = false;
  std::mutex mu;
  std::condition_variable cv;
  std::set<int> types;
  int markers = 0;
  uint32_t first_ts = 0, last_ts = 0;
  bool any = false;

  void On(size_t media, const RtpPacket& p) {
    std::lock_guard lock(mu);
    EXPECT_EQ(media, 0u);
    types.insert(NalType(h265, p.payload));
    if (!any) first_ts = p.timestamp;
    any = true;
    last_ts = p.timestamp;
    if (p.marker) ++markers;
    cv.notify_all();
  }
  bool Keyframe() {
    return h265 ? (types.count(19) || types.count(20)) : types.count(5) > 0;
  }
  // Waits (hang guard only) until a keyframe and 10 access units arrived.
  bool WaitFrames() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return Keyframe() && markers >= 10; });
  }
};

// Plays until a keyframe and some access units arrived, then stops; gives
// the described medias.
std::vector<SdpMedia> PlayAndStop(Client& client, bool h265) {
  client.Connect();
  const std::vector<SdpMedia> medias = client.Describe();
  EXPECT_EQ(medias.size(), 1u);
  Sink sink;
  sink.h265 = h265;
  client.Play({0}, [&](size_t m, const RtpPacket& p) { sink.On(m, p); });
  std::thread runner([&] { EXPECT_NO_THROW(client.Run()); });
  EXPECT_TRUE(sink.WaitFrames());
  client.Stop();
  runner.join();
  std::lock_guard lock(sink.mu);
  EXPECT_NE(sink.first_ts, sink.last_ts);  // RTP timestamps move on
  return medias;
}

struct Case {
  std::string codec;
  std::vector<std::string> server;  // extra server options
  std::string userinfo;
  bool udp = false;
};

class ClientPeer : public ::testing::TestWithParam<Case> {};

TEST_P(ClientPeer, PlaysAndStops) {
  const Case& c = GetParam();
  std::vector<std::string> opts = {"--codec", c.codec};
  opts.insert(opts.end(), c.server.begin(), c.server.end());
  auto server = StartRtspServer(opts);
  ClientOptions co;
  co.udp = c.udp;
  Client client("rtsp://" + c.userinfo + "127.0.0.1:" + std::to_string(server.port) + "/cam", co);
  const auto medias = PlayAndStop(client, c.codec == "h265");
  ASSERT_EQ(medias.size(), 1u);
  EXPECT_EQ(medias[0].kind, "video");
  ASSERT_FALSE(medias[0].codecs.empty());
  EXPECT_EQ(medias[0].codecs[0].name, c.codec == "h264" ? "H264" : "H265");
  EXPECT_EQ(medias[0].codecs[0].clock_rate, 90000u);
}

INSTANTIATE_TEST_SUITE_P(Servers, ClientPeer,
                         ::testing::Values(Case{"h264", {}, ""},
                                           Case{"h265", {}, ""},
                                           Case{"h264", {"--user", "admin", "--password", "s3cr#t"}, "admin:s3cr%23t@"},
                                           Case{"h265", {"--user", "admin", "--password", "pw"}, "admin:pw@"},
                                           Case{"h264", {"--user", "u", "--password", "p", "--basic"}, "u:p@"},
                                           Case{"h264", {}, "", true}),
                         [](const auto& info) {
                           const Case& c = info.param;
                           std::string name = c.codec;
                           if (!c.userinfo.empty()) name += c.server.back() == "--basic" ? "_basic" : "_digest";
                           if (c.udp) name += "_udp";
                           return name;
                         });

TEST(ClientPeerTls, RtspsWithDigest) {
  testkit::TempDir dir;
  const std::string pem = (dir / "cam.pem").string();
  testkit::Sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=cam -keyout " +
              pem + ".key -out " + pem + ".crt && cat " + pem + ".crt " + pem + ".key > " + pem);
  auto server = StartRtspServer({"--tls", pem, "--user", "admin", "--password", "pw"});
  Client client("rtsps://admin:pw@127.0.0.1:" + std::to_string(server.port) + "/cam");
  PlayAndStop(client, false);
  // Plain RTSP to the TLS port fails cleanly.
  Client plain("rtsp://127.0.0.1:" + std::to_string(server.port) + "/cam", ClientOptions{.timeout = std::chrono::seconds(2)});
  plain.Connect();
  EXPECT_THROW(plain.Describe(), Error);
}

TEST(ClientPeerErrors, WrongPasswordNamesNoSecret) {
  auto server = StartRtspServer({"--user", "admin", "--password", "right"});
  for (const std::string userinfo : {"admin:wrong-secret@", ""}) {
    Client client("rtsp://" + userinfo + "127.0.0.1:" + std::to_string(server.port) + "/cam");
    client.Connect();
    try {
      client.Describe();
      ADD_FAILURE() << "DESCRIBE accepted";
    } catch (const Error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("401"), std::string::npos) << what;
      EXPECT_NE(what.find("user/pass"), std::string::npos) << what;
      EXPECT_EQ(what.find("wrong-secret"), std::string::npos) << what;
    }
  }
}

TEST(ClientPeerErrors, UnknownPathAndClosedPort) {
  auto server = StartRtspServer({});
  Client client("rtsp://127.0.0.1:" + std::to_string(server.port) + "/nothing");
  client.Connect();
  EXPECT_THROW(client.Describe(), Error);
  server.child->Kill();
  Client refused("rtsp://127.0.0.1:" + std::to_string(server.port) + "/cam");
  EXPECT_THROW(refused.Connect(), Error);
}

TEST(ClientPeerErrors, ServerGoneEndsRun) {
  auto server = StartRtspServer({});
  Client client("rtsp://127.0.0.1:" + std::to_string(server.port) + "/cam");
  client.Connect();
  client.Describe();
  Sink sink;
  client.Play({0}, [&](size_t m, const RtpPacket& p) { sink.On(m, p); });
  std::thread killer([&] {
    sink.WaitFrames();
    server.child->Kill();
  });
  EXPECT_THROW(client.Run(), Error);
  killer.join();
}

}  // namespace
}  // namespace tavrel::provider::rtsp
