// The session side of the mosaic with offers written here: the
// renegotiation that adds the mosaic track and every way it is refused,
// and "mosaic" requests that are refused or planned, with what a shared
// viewer's filter leaves out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "live/rtc_engine.h"
#include "live/rtc_errors.h"
#include "live/rtc_testing.h"
#include "webrtc/sdp_session.h"

namespace tavrel::live {
namespace {

constexpr char kFingerprint[] =
    "sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";
constexpr char kOtherFingerprint[] =
    "sha-256 11:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";
constexpr char kSecondFingerprint[] =
    "sha-256 22:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";

// An offer of a data channel and `videos` receive-only H.264 m-lines, with
// the fingerprint lines given; `pad` bytes of an extra attribute make it
// exactly as long as asked.
std::string Offer(int videos, std::vector<std::string> fingerprints = {kFingerprint}, size_t length = 0) {
  std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (int i = 0; i <= videos; ++i) {
    s += i == 0 ? "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n" : "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
    s += "c=IN IP4 0.0.0.0\r\na=mid:" + std::to_string(i) +
         "\r\na=ice-ufrag:abcd\r\na=ice-pwd:0123456789abcdefghijkl\r\na=setup:actpass\r\na=rtcp-mux\r\n";
    for (const auto& f : fingerprints) s += "a=fingerprint:" + f + "\r\n";
    if (i == 0) {
      s += "a=sctp-port:5000\r\n";
    } else {
      s += "a=recvonly\r\na=rtpmap:96 H264/90000\r\na=rtcp-fb:96 goog-remb\r\na=rtcp-fb:96 nack pli\r\n"
           "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
           "a=extmap:15 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n";
    }
  }
  if (length > s.size()) {
    const std::string head = "a=x-pad:";
    s += head + std::string(length - s.size() - head.size() - 2, 'p') + "\r\n";
  }
  return s;
}

using testing::Thrown;

// Cameras cam1 to cam3 exist; cam3's stream cannot open now.
class RtcMosaicTest : public ::testing::Test {
 protected:
  RtcMosaicTest() : engine(std::make_unique<RtcEngine>(testing::LoopbackRtcOptions(clock))) {
    setenv("TAVREL_MOSAIC", "0", 1);  // no encoder: requests go as far as joining
  }
  ~RtcMosaicTest() override {
    engine->Close();
    unsetenv("TAVREL_MOSAIC");
  }

  std::shared_ptr<RtcSession> Open(int videos, std::vector<TrackRequest> tracks = {},
                                   std::shared_ptr<const ViewFilter> filter = nullptr) {
    SessionOptions o;
    o.source = [this](const std::string& did, const std::string&) -> std::shared_ptr<Stream> {
      if (did == "cam3") throw StreamError(std::string(kCodeCameraOffline), "camera is offline");
      if (did != "cam1" && did != "cam2") throw StreamError(std::string(kCodeCameraNotFound), "no such camera");
      return cam.stream;
    };
    o.tracks = std::move(tracks);
    o.filter = std::move(filter);
    o.owner = !o.filter;
    return engine->OpenSession(Offer(videos), std::move(o));
  }

  testing::StepClock clock;
  testing::FakeCamera cam{"320x240"};
  std::unique_ptr<RtcEngine> engine;
};

TEST_F(RtcMosaicTest, RenegotiationAddsOneSendOnlyMosaicTrack) {
  auto session = Open(0);
  EXPECT_EQ(Thrown([&] {
              session->SetMosaic(0, 0, {{"cam1", {}, {}, 320, 180}});
            }),
            "tavrel: no mosaic track on this connection: renegotiate first");
  const std::string answer = session->Renegotiate(Offer(1));
  auto sdp = webrtc::SdpSession::Parse(answer);
  ASSERT_EQ(sdp.media.size(), 2u);
  const auto& video = sdp.media[1];
  EXPECT_TRUE(video.attributes.Has("sendonly")) << answer;
  EXPECT_NE(answer.find("a=msid:tavrel mosaic"), std::string::npos) << answer;
  EXPECT_NE(answer.find("profile-level-id=42e01f"), std::string::npos) << answer;
  // The stack's feedback stays, else browsers send neither REMB nor PLI.
  EXPECT_NE(answer.find("a=rtcp-fb:96 goog-remb"), std::string::npos) << answer;
  auto viewer = session->MosaicViewer();
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->mid(), "1");
  EXPECT_EQ(viewer->share(), "owner");
  EXPECT_EQ(viewer->abs_id(), 0);  // negotiated as 15: outside the one-byte ids

  // A second renegotiation keeps the first viewer and track.
  session->Renegotiate(Offer(2));
  EXPECT_EQ(session->MosaicViewer(), viewer);
}

TEST_F(RtcMosaicTest, RenegotiationRefusesBeforeAnythingChanges) {
  auto session = Open(0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Offer(1, {kFingerprint}, 262145), "bad request: tavrel: bad session request: tavrel: offer too large"},
      {"", "bad request: tavrel: bad session request: tavrel: offer is not valid SDP"},
      {Offer(1, {}), "bad request: tavrel: bad session request: offer of another DTLS endpoint"},
      {Offer(1, {kOtherFingerprint}), "bad request: tavrel: bad session request: offer of another DTLS endpoint"},
      {Offer(1, {kFingerprint, kOtherFingerprint}),
       "bad request: tavrel: bad session request: offer of another DTLS endpoint"},
  };
  for (const auto& [offer, want] : cases) {
    SCOPED_TRACE(want);
    EXPECT_EQ(Thrown([&] { session->Renegotiate(offer); }), want);
    EXPECT_FALSE(session->MosaicViewer());
  }
  EXPECT_EQ(Thrown([&] { session->Renegotiate(Offer(1, {kFingerprint}, 262144)); }), "no error");
  EXPECT_TRUE(session->MosaicViewer());
}

TEST_F(RtcMosaicTest, FingerprintsInAnotherOrderOrCaseAreTheSameEndpoint) {
  SessionOptions o;
  auto session = engine->OpenSession(Offer(0, {kFingerprint, kSecondFingerprint}), std::move(o));
  std::string upper = kFingerprint;
  upper.replace(0, 7, "SHA-256");
  EXPECT_EQ(Thrown([&] { session->Renegotiate(Offer(1, {kSecondFingerprint, upper})); }), "no error");
  EXPECT_TRUE(session->MosaicViewer());
}

TEST_F(RtcMosaicTest, AReceiveOnlyLineThatIsACamerasGetsNoMosaicTrack) {
  auto session = Open(1, {{"1", "cam1", "sd", ""}});
  session->Renegotiate(Offer(1));
  EXPECT_FALSE(session->MosaicViewer());
  EXPECT_EQ(Thrown([&] {
              session->SetMosaic(0, 0, {{"cam1", {}, {}, 320, 180}});
            }),
            "tavrel: no mosaic track on this connection: renegotiate first");
}

TEST_F(RtcMosaicTest, MosaicRequestsAreCheckedAndPlannedBeforeJoining) {
  auto session = Open(0);
  session->Renegotiate(Offer(1));
  auto cells = [](std::vector<std::string> dids) {
    std::vector<MosaicCellRequest> out;
    for (auto& d : dids) out.push_back({d, {}, {}, 320, 180});
    return out;
  };
  std::vector<MosaicCellRequest> seventeen(17, {"cam1", {}, {}, 320, 180});
  const std::string bad = "bad request: tavrel: bad session request: ";
  struct Case {
    std::string name;
    int64_t w, h;
    std::vector<MosaicCellRequest> cells;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"17 cells", 0, 0, seventeen, bad + "1 to 16 cells"},
      {"unknown cameras only", 0, 0, cells({"cam8", "cam9"}), bad + "1 to 16 cells"},
      {"viewport beyond int64 limits", INT64_MAX, 0, cells({"cam1"}), bad + "viewport size"},
      {"negative viewport", 0, INT64_MIN, cells({"cam1"}), bad + "viewport size"},
      {"bad id", 0, 0, cells({"cam 1"}), bad + "bad camera in mosaic"},
      {"provider without id", 0, 0, cells({"mihome:"}), bad + "bad camera in mosaic"},
      {"repeated after normalising", 0, 0, cells({"cam1", "mihome:cam1"}), bad + "cameras must be distinct and valid"},
      {"cell size", 0, 0, {{"cam1", {}, {}, INT64_MAX, 180}}, bad + "cell size"},
      {"one of x and y", 0, 0, {{"cam1", 0, {}, 320, 180}, {"cam2", {}, {}, 320, 180}}, "tavrel: no H.264 encoder"},
      {"offline camera kept", 0, 0, cells({"cam3"}), "tavrel: no H.264 encoder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Thrown([&] { session->SetMosaic(c.w, c.h, c.cells); }), c.want);
  }
}

TEST_F(RtcMosaicTest, NoCellsLeavesAndPublishesOff) {
  auto session = Open(0);
  auto channel = std::make_shared<testing::RecordingStateChannel>();
  channel->Subscribe("mosaic");
  ASSERT_TRUE(session->AddStateChannel(channel));
  session->Renegotiate(Offer(1));
  session->SetMosaic(0, 0, {});
  EXPECT_EQ(channel->Entry("mosaic/mosaic"), R"({"type":"mosaic","state":"off","mid":"1","ts":0,"cells":[]})");
}

// A request queued before the release and run after it, or racing it,
// never joins a mosaic nobody would leave.
TEST_F(RtcMosaicTest, AReleasedSessionRefusesMosaicRequests) {
  for (const bool racing : {false, true}) {
    SCOPED_TRACE(racing ? "racing the release" : "after the release");
    auto session = Open(0);
    session->Renegotiate(Offer(1));
    const std::vector<MosaicCellRequest> cells = {{"cam1", {}, {}, 320, 180}};
    std::thread queued;
    if (racing) queued = std::thread([&] { session->Close(); });
    if (!racing) session->Close();
    const std::string got = Thrown([&] { session->SetMosaic(0, 0, cells); });
    if (queued.joinable()) queued.join();
    // Racing, the request may come first: it then meets the (absent) encoder.
    if (!racing) EXPECT_EQ(got, "tavrel: session closed");
    EXPECT_EQ(Thrown([&] { session->SetMosaic(0, 0, cells); }), "tavrel: session closed");
    EXPECT_EQ(Thrown([&] { session->SetMosaic(0, 0, {}); }), "tavrel: session closed");
  }
}

// Shares cam1 only.
class OnlyCam1 : public ViewFilter {
 public:
  bool Camera(std::string_view did) const override { return did == "cam1"; }
  std::optional<std::string> Event(std::string_view event) const override { return std::string(event); }
};

TEST_F(RtcMosaicTest, ASharedViewersMosaicHoldsOnlyCamerasItMaySee) {
  auto viewer = Open(0, {}, std::make_shared<OnlyCam1>());
  viewer->Renegotiate(Offer(1));
  EXPECT_EQ(viewer->MosaicViewer()->share(), "viewer:" + viewer->log_id());
  auto owner = Open(0);
  owner->Renegotiate(Offer(1));
  const std::string none = "bad request: tavrel: bad session request: 1 to 16 cells";
  const std::string planned = "tavrel: no H.264 encoder";
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // camera, the shared viewer's outcome, the owner's
      {"cam1", planned, planned},
      {"cam2", none, planned},  // not shared
      {"cam3", none, planned},  // shared or not, its source does not serve it now
  };
  for (const auto& [did, for_viewer, for_owner] : cases) {
    SCOPED_TRACE(did);
    EXPECT_EQ(Thrown([&] { viewer->SetMosaic(0, 0, {{did, {}, {}, 320, 180}}); }), for_viewer);
    EXPECT_EQ(Thrown([&] { owner->SetMosaic(0, 0, {{did, {}, {}, 320, 180}}); }), for_owner);
  }
}

}  // namespace
}  // namespace tavrel::live
