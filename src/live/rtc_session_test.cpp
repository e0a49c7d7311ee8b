// Opening sessions and their lifecycle, with offers written here, a media
// port on loopback that no viewer reaches, and connection states scripted
// on an injected clock.
#include "live/rtc_engine.h"

#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "live/frames_slot.h"
#include "live/rtc_errors.h"
#include "live/rtc_testing.h"
#include "webrtc/data_channel.h"
#include "webrtc/sdp_session.h"

namespace tavrel::live {
namespace {

using testing::FakeCamera;
using testing::WaitUntil;

constexpr char kFingerprint[] =
    "sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";
constexpr char kFingerprint2[] =
    "sha-256 11:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";

const std::string kH264 =
    "a=rtpmap:102 H264/90000\r\na=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n";
const std::string kVp8 = "a=rtpmap:96 VP8/90000\r\n";

struct M {
  std::string kind;  // "video", "audio" or "application"
  std::string direction = "recvonly";
  std::string codecs = kH264;
};

std::string Offer(const std::vector<M>& lines, const std::string& ufrag = "abcd",
                  const std::vector<std::string>& fingerprints = {kFingerprint}) {
  std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    const M& m = lines[i];
    if (m.kind == "video") s += m.codecs == kVp8 ? "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n" : "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n";
    if (m.kind == "audio") s += "m=audio 9 UDP/TLS/RTP/SAVPF 8\r\n";
    if (m.kind == "application") s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    s += "c=IN IP4 0.0.0.0\r\na=mid:" + std::to_string(i) + "\r\na=ice-ufrag:" + ufrag +
         "\r\na=ice-pwd:0123456789abcdefghijkl\r\na=setup:actpass\r\na=rtcp-mux\r\n";
    for (const auto& fp : fingerprints) s += "a=fingerprint:" + fp + "\r\n";
    if (m.kind == "video") s += "a=" + m.direction + "\r\n" + m.codecs;
    if (m.kind == "audio") s += "a=" + m.direction + "\r\na=rtpmap:8 PCMA/8000\r\n";
    if (m.kind == "application") s += "a=sctp-port:5000\r\n";
  }
  return s;
}

class RtcSessionTest : public ::testing::Test {
 protected:
  RtcSessionTest() : engine(std::make_unique<RtcEngine>(testing::LoopbackRtcOptions(clock))) {}
  ~RtcSessionTest() override { engine->Close(); }

  SessionOptions WithCameras(std::vector<TrackRequest> tracks) {
    SessionOptions o;
    o.tracks = std::move(tracks);
    o.source = [this](const std::string& did, const std::string&) -> std::shared_ptr<Stream> {
      if (did == "cam1") return small.stream;
      if (did == "cam2") return large.stream;
      throw StreamError(std::string(kCodeCameraNotFound), "no such camera, or not enabled");
    };
    return o;
  }

  testing::StepClock clock;
  std::unique_ptr<RtcEngine> engine;
  FakeCamera small{"160x120"};
  FakeCamera large{"320x240"};
};

std::string BadRequestText(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    if (!e.Is(kErrBadRequest)) return std::string("not a bad request: ") + e.what();
    return e.what();
  }
  return "no error";
}

TEST_F(RtcSessionTest, RefusesBadOffersAndTrackRequests) {
  const std::string prefix = "tavrel: bad session request: ";
  std::string video = Offer({{"video"}, {"video"}, {"audio"}});
  std::vector<M> many(34, M{"video"});
  std::vector<TrackRequest> seventeen(17, TrackRequest{"0", "cam1", "", ""});
  struct Case {
    const char* name;
    std::string offer;
    std::vector<TrackRequest> tracks;
    std::string want;
  } cases[] = {
      {"TooLarge", video + std::string(262'145 - video.size(), 'x'), {}, "tavrel: offer too large"},
      {"NotSdp", "hello", {}, "tavrel: offer is not valid SDP"},
      {"NoMlines", "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", {}, "tavrel: offer must have between 1 and 33 m-lines"},
      {"ThirtyFourMlines", Offer(many), {}, "tavrel: offer must have between 1 and 33 m-lines"},
      {"SeventeenTracks", video, seventeen, "more than 16 tracks"},
      {"SameMidTwice", video, {{"0", "cam1", "", ""}, {"0", "cam2", "", ""}}, "track mid \"0\" is not a distinct video m-line of the offer"},
      {"MidNamesAudio", video, {{"2", "cam1", "", ""}}, "track mid \"2\" is not a distinct video m-line of the offer"},
      {"AudioMidNamesVideo", video, {{"0", "cam1", "", "1"}}, "audio mid \"1\" is not a distinct audio m-line of the offer"},
      {"AudioMidIsAnotherTracksMid", video, {{"0", "cam1", "", "2"}, {"1", "cam1", "", "2"}},
       "audio mid \"2\" is not a distinct audio m-line of the offer"},
      {"NoFingerprint", Offer({{"video"}}, "abcd", {}), {}, "offer rejected"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BadRequestText([&] { engine->OpenSession(c.offer, WithCameras(c.tracks)); }), prefix + c.want) << c.name;
  }
}

TEST_F(RtcSessionTest, AcceptsTheLargestOfferAndThirtyThreeMlines) {
  std::string offer = Offer({{"video"}});
  offer += "a=x-pad:" + std::string(262'144 - offer.size() - 10, 'x') + "\r\n";
  ASSERT_EQ(offer.size(), 262'144u);
  EXPECT_NO_THROW(engine->OpenSession(offer, {})->Close());
  std::vector<M> many(33, M{"video"});
  std::vector<TrackRequest> sixteen;
  for (int i = 0; i < 16; ++i) sixteen.push_back({std::to_string(i), "cam1", "", ""});
  auto s = engine->OpenSession(Offer(many), WithCameras(sixteen));
  EXPECT_EQ(s->Slots().size(), 16u);
  s->Close();
}

TEST_F(RtcSessionTest, AnswersAtOnceAndSlotsGoLiveOnTheirOwn) {
  auto session = engine->OpenSession(
      Offer({{"video"}, {"video"}, {"video", "recvonly", kVp8}, {"video", "sendonly"}, {"application", ""}}),
      WithCameras({{"0", "cam1", "", ""}, {"1", "cam2", "SD", ""}, {"2", "cam1", "sd", ""}, {"3", "cam1", "", ""}}));
  auto answer = webrtc::SdpSession::Parse(session->answer());
  ASSERT_EQ(answer.media.size(), 5u);
  EXPECT_TRUE(answer.media[0].attributes.Has("sendonly"));
  EXPECT_TRUE(answer.media[1].attributes.Has("sendonly"));
  EXPECT_EQ(answer.media[2].port, 0) << "no codec the hub can send";
  EXPECT_EQ(answer.media[4].attributes.Get("sctp-port"), "5000");
  EXPECT_NE(session->answer().find("a=candidate:"), std::string::npos);
  EXPECT_TRUE(session->log_id().starts_with("rtc_"));
  EXPECT_EQ(session->log_id().size(), 16u);
  EXPECT_EQ(session->CloseReason(), "");

  // The slots subscribe on their own tasks: play until both show.
  ASSERT_TRUE(WaitUntil([&] {
    small.Play(0, small.frames());
    large.Play(0, large.frames());
    auto s = session->Slots();
    return s.size() == 4 && s[0].state == "live" && s[1].state == "live" && s[0].width == 160 && s[1].width == 320 &&
           s[2].state == "error" && s[3].state == "error";
  }));
  auto slots = session->Slots();
  EXPECT_EQ(slots[0].quality, "hd");
  EXPECT_EQ(slots[1].quality, "hd") << "only exactly \"sd\" asks for SD";
  EXPECT_EQ(slots[2].quality, "sd");
  EXPECT_EQ(slots[2].state, "error");
  EXPECT_EQ(slots[2].code, "codecs");
  EXPECT_EQ(slots[2].message, "codecs: the viewer offers no H.264 or H.265 on this m-line");
  EXPECT_EQ(slots[3].code, "codecs");
  EXPECT_EQ(slots[3].message, "codecs: m-line is not recvonly for the viewer");

  session->CloseFor("viewer_closed");
  EXPECT_EQ(session->CloseReason(), "viewer_closed");
  EXPECT_TRUE(session->Done().Fired());
  EXPECT_TRUE(session->Slots().empty());
}

TEST_F(RtcSessionTest, CloseReasonsFirstWins) {
  using webrtc::TransportState;
  struct Case {
    const char* name;
    std::vector<TransportState> states;
    int64_t advance_ms;
    std::string reason;  // empty: still open
    int disconnects;
  } cases[] = {
      {"FailedThenShutdownKeepsFailed", {TransportState::kFailed}, 0, "ice_failed", 0},
      {"DisconnectedThirtySeconds", {TransportState::kDisconnected}, 30'000, "ice_disconnected", 1},
      {"DisconnectedNotYet", {TransportState::kDisconnected}, 29'000, "", 1},
      {"BackWithinGrace", {TransportState::kDisconnected, TransportState::kConnected}, 60'000, "", 1},
      {"TwoDisconnectedOneTimer", {TransportState::kDisconnected, TransportState::kDisconnected}, 30'000, "ice_disconnected", 1},
      {"FailedBeforeGraceEnds", {TransportState::kDisconnected, TransportState::kFailed}, 0, "ice_failed", 1},
      {"ViewerClosedItsConnection", {TransportState::kClosed}, 0, "pc_closed", 0},
  };
  for (const auto& c : cases) {
    auto session = engine->OpenSession(Offer({{"video"}}), {});
    for (auto s : c.states) session->OnConnectionState(s);
    if (c.advance_ms) {
      clock.WaitForSleepers(1);
      clock.Advance(base::Millis(c.advance_ms));
    }
    if (!c.reason.empty()) {
      EXPECT_TRUE(WaitUntil([&] { return session->Done().Fired(); })) << c.name;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(session->CloseReason(), c.reason) << c.name;
    EXPECT_EQ(session->Disconnects(), c.disconnects) << c.name;
    session->CloseFor("shutdown");
    session->CloseFor("bye");
    EXPECT_EQ(session->CloseReason(), c.reason.empty() ? "shutdown" : c.reason) << c.name;
  }
}

TEST_F(RtcSessionTest, RestartNeedsTheSameDtlsEndpoint) {
  auto session = engine->OpenSession(Offer({{"video"}}), {});
  std::string prefix = "tavrel: bad session request: ";
  EXPECT_EQ(BadRequestText([&] { session->Restart(Offer({{"video"}}, "efgh", {kFingerprint2})); }),
            prefix + "restart offer of another DTLS endpoint");
  EXPECT_EQ(BadRequestText([&] { session->Restart(Offer({{"video"}}, "efgh", {})); }),
            prefix + "restart offer of another DTLS endpoint");
  EXPECT_EQ(BadRequestText([&] { session->Restart("nonsense"); }), prefix + "tavrel: offer is not valid SDP");
  EXPECT_EQ(session->Restarts(), 0);

  // Two restarts at once run one after the other; fingerprints in another
  // case are the same endpoint.
  std::string upper = kFingerprint;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto a = std::async(std::launch::async, [&] { return session->Restart(Offer({{"video"}}, "efgh")); });
  auto b = std::async(std::launch::async, [&] { return session->Restart(Offer({{"video"}}, "ijkl", {upper})); });
  std::string first = a.get(), second = b.get();
  EXPECT_NE(first.find("a=ice-ufrag:"), std::string::npos);
  EXPECT_EQ(session->Restarts(), 2);
  EXPECT_EQ(session->CloseReason(), "");

  session->Close();
  try {
    session->Restart(Offer({{"video"}}, "mnop"));
    ADD_FAILURE() << "a closed session restarted";
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(kErrSessionClosed)) << e.what();
  }
}

TEST_F(RtcSessionTest, StateChannelsGetSlotStatesAndCloseWithTheSession) {
  auto session = engine->OpenSession(Offer({{"video"}}), WithCameras({{"0", "nope", "", ""}}));
  auto channel = std::make_shared<testing::RecordingStateChannel>();
  ASSERT_TRUE(session->AddStateChannel(channel));
  ASSERT_TRUE(session->AddStateChannel(std::make_shared<testing::RecordingStateChannel>()));
  EXPECT_FALSE(session->AddStateChannel(std::make_shared<testing::RecordingStateChannel>())) << "at most two";
  ASSERT_TRUE(WaitUntil([&] { return session->Slots().at(0).state == "error"; }));
  session->Publish(session->Slots().at(0));
  EXPECT_EQ(channel->Entry("slots/0"),
            R"({"type":"slot","slot":"0","kind":"track","did":"nope","quality":"hd","state":"error",)"
            R"("code":"camera_not_found","message":"camera_not_found: no such camera, or not enabled"})");
  session->Close();
  EXPECT_TRUE(channel->closed());
}

TEST_F(RtcSessionTest, ExchangeSessionsEndAtShutdown) {
  std::string answer = engine->Exchange(small.stream, Offer({{"video"}, {"video"}}));
  EXPECT_NE(answer.find("a=sendonly"), std::string::npos);
  auto producer = small.WaitProducer();
  ASSERT_TRUE(producer) << "the whole-offer view attached to its stream";
  engine->Close();
  EXPECT_TRUE(WaitUntil([&] { return producer->Stopped(); })) << "shutdown closed the exchange session";
}

}  // namespace
}  // namespace tavrel::live

namespace tavrel::live {
namespace {

std::shared_ptr<webrtc::DataChannel> Channel(const std::string& label, bool ordered = true, int retransmits = -1) {
  webrtc::DataChannelOpen open;
  open.label = label;
  open.ordered = ordered;
  open.max_retransmits = retransmits;
  return std::make_shared<webrtc::DataChannel>(1, open, std::weak_ptr<webrtc::SctpTransport>());
}

TEST_F(RtcSessionTest, FramesChannelsBecomeSlotsWithinTheirLimits) {
  auto session = engine->OpenSession(Offer({{"application", ""}}), WithCameras({}));
  session->OnDataChannel(Channel("frames:cam1:hd"));
  session->OnDataChannel(Channel("frames:mihome:cam2:sd"));
  session->OnDataChannel(Channel("frames:cam1:HD"));               // quality in capitals
  session->OnDataChannel(Channel("frames:cam3"));                  // no quality
  session->OnDataChannel(Channel("frames:cam3:hd", false));        // unordered
  session->OnDataChannel(Channel("frames:cam4:hd", true, 0));      // a retransmission limit
  session->OnDataChannel(Channel("frames:cam1:hd"));               // label in use
  session->OnDataChannel(Channel("state"));                        // a state channel, no slot
  auto slots = session->Slots();
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0].slot, "frames:cam1:hd");
  EXPECT_EQ(slots[0].kind, "frames");
  EXPECT_EQ(slots[0].did, "cam1");
  EXPECT_EQ(slots[0].quality, "hd");
  EXPECT_EQ(slots[1].did, "cam2");
  EXPECT_EQ(slots[1].quality, "sd");
  for (int i = 0; i < 20; ++i) session->OnDataChannel(Channel("frames:c" + std::to_string(i) + ":sd"));
  EXPECT_EQ(session->Slots().size(), RtcSession::kMaxFramesSlots);
  session->Close();
  session->OnDataChannel(Channel("frames:late:hd"));
  EXPECT_TRUE(session->Slots().empty());
}

TEST_F(RtcSessionTest, AutoSlotsPutTheSelectedAndTallFirstAndTiesInCreationOrder) {
  auto session = engine->OpenSession(Offer({{"application", ""}}), WithCameras({}));
  struct Tile {
    std::string label;
    SlotView view;
  } tiles[] = {{"frames:cam1:hd", {.h = 100, .visible = true}},
               {"frames:cam2:hd", {.h = 200, .visible = true}},
               {"frames:cam1:sd", {.h = 100}},
               {"frames:cam2:sd", {.h = 50, .selected = true}},
               {"frames:cam3:sd", {.h = 100, .visible = true}}};
  for (const auto& t : tiles) session->OnDataChannel(Channel(t.label));
  for (const auto& t : tiles) {
    auto slot = std::dynamic_pointer_cast<FramesSlot>(session->SlotFor(t.label));
    ASSERT_TRUE(slot);
    if (t.label != "frames:cam3:sd") slot->Retarget(slot->Snapshot().did, "auto", t.view);
  }
  std::vector<std::string> order;
  for (const auto& e : session->AutoSlots()) order.push_back(e.id);
  EXPECT_EQ(order, (std::vector<std::string>{"frames:cam2:sd", "frames:cam2:hd", "frames:cam1:hd", "frames:cam1:sd"}));
  session->Close();
}

TEST_F(RtcSessionTest, StatisticsAreBuiltOnlyForAChannelThatWantsThem) {
  auto session = engine->OpenSession(Offer({{"video"}}), WithCameras({{"0", "cam1", "", ""}}));
  auto channel = std::make_shared<testing::RecordingStateChannel>();
  ASSERT_TRUE(session->AddStateChannel(channel));
  session->PublishStats();
  EXPECT_EQ(channel->Count("stats/stats"), 0);
  channel->Subscribe("stats");
  session->PublishStats();
  EXPECT_EQ(channel->Count("stats/stats"), 1);
  auto report = nlohmann::json::parse(channel->Entry("stats/stats"));
  EXPECT_EQ(report["type"], "stats");
  EXPECT_TRUE(report["tiles"].contains("0"));
  session->Close();
}

TEST_F(RtcSessionTest, PrewarmIsLimitedBeforeAnyStreamIsAsked) {
  std::vector<std::string> asked;
  SessionOptions o;
  o.source = [&](const std::string& did, const std::string& quality) -> std::shared_ptr<Stream> {
    asked.push_back(did + "/" + quality);
    if (did == "cam1") return small.stream;
    throw StreamError(std::string(kCodeCameraNotFound), "no such camera, or not enabled");
  };
  auto session = engine->OpenSession(Offer({{"application", ""}}), std::move(o));
  EXPECT_TRUE(session->Prewarm("cam1"));
  EXPECT_FALSE(session->Prewarm("cam1"));
  EXPECT_FALSE(session->Prewarm("mihome:cam1"));
  EXPECT_FALSE(session->Prewarm("bad id"));
  for (int i = 2; i <= 16; ++i) EXPECT_FALSE(session->Prewarm("cam" + std::to_string(i)));  // unknown, still counted
  EXPECT_EQ(asked.size(), 16u);
  EXPECT_FALSE(session->Prewarm("cam17"));
  EXPECT_EQ(asked.size(), 16u) << "a 17th camera in one second is refused before its stream is asked";
  clock.Advance(base::Millis(999));
  EXPECT_FALSE(session->Prewarm("cam1"));
  clock.Advance(base::Millis(1));
  EXPECT_TRUE(session->Prewarm("cam1"));
  EXPECT_EQ(asked.back(), "cam1/hd");
  ASSERT_TRUE(WaitUntil([&] { return small.dials() >= 1; })) << "the prewarm connects the camera";
  session->Close();
}

}  // namespace
}  // namespace tavrel::live

namespace tavrel::live {
namespace {

// Every target is checked before any slot moves: a request whose later
// target is bad leaves the earlier ones where they were.
TEST_F(RtcSessionTest, RetargetChecksEveryTargetBeforeChangingAny) {
  auto session = engine->OpenSession(Offer({{"video"}, {"application", ""}}), WithCameras({{"0", "cam1", "hd", ""}}));
  session->OnDataChannel(Channel("frames:cam1:hd"));
  const std::string prefix = "tavrel: bad session request: ";
  struct Case {
    const char* name;
    std::vector<SlotTarget> targets;
    std::string want;
  };
  const SlotTarget good{"frames:cam1:hd", "cam2", "sd", std::nullopt};
  const std::vector<Case> cases = {
      {"none", {}, "bad number of slots"},
      {"33 targets", std::vector<SlotTarget>(33, good), "bad number of slots"},
      {"unknown second slot", {good, {"frames:cam9:hd", "cam2", "sd", {}}}, R"(no slot "frames:cam9:hd" on this connection)"},
      {"bad camera", {good, {"0", "", "hd", {}}}, R"(bad camera or quality for slot "0")"},
      {"quality in capitals", {good, {"0", "cam2", "HD", {}}}, R"(bad camera or quality for slot "0")"},
      {"keyframes on a track", {good, {"0", "cam2", "keyframe", {}}}, R"(slot "0" cannot show keyframes only)"},
  };
  // What a retarget changes: the camera and the quality asked for (the
  // track's own state moves on while it starts).
  auto asked = [&] {
    std::vector<std::string> out;
    for (const auto& s : session->Slots()) out.push_back(s.slot + " " + s.did + " " + s.requested);
    return out;
  };
  auto before = asked();
  for (const auto& c : cases) {
    EXPECT_EQ(BadRequestText([&] { session->Retarget(c.targets); }), prefix + c.want) << c.name;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a wrongly posted pointing would show by now
  EXPECT_EQ(asked(), before);

  session->Retarget({{"frames:cam1:hd", "mihome:cam2", "sd", {}}});
  EXPECT_TRUE(WaitUntil([&] {
    auto slots = session->Slots();
    return slots.size() == 2 && slots[1].did == "cam2";
  })) << SlotStateJson(session->Slots().at(1));
  session->Close();
  EXPECT_THROW(session->Retarget({good}), Error);
}

}  // namespace
}  // namespace tavrel::live

namespace tavrel::live {
namespace {

TEST_F(RtcSessionTest, ApiAndPlaybackChannelsGoThroughTheEngineHooks) {
  std::atomic<int> api_calls{0};
  std::vector<std::string> asked;
  engine->SetAPI([&](std::shared_ptr<webrtc::DataChannel>, std::shared_ptr<RtcSession>) { ++api_calls; });
  engine->SetPlayback([&](const std::string& id, const RtcSession&) -> PlaybackStream {
    asked.push_back(id);
    if (id != "rec1") throw Error("tavrel: no such playback");
    return {small.stream, "cam1"};
  });
  auto session = engine->OpenSession(Offer({{"application", ""}}), WithCameras({}));
  for (int i = 0; i < 3; ++i) session->OnDataChannel(Channel("api"));
  EXPECT_EQ(api_calls.load(), 2) << "two api channels a session, ever";

  session->OnDataChannel(Channel("playback:mihome:rec1"));  // not in normal form: the hook is never asked
  session->OnDataChannel(Channel("playback:rec1", false));  // unordered
  session->OnDataChannel(Channel("playback:gone"));         // the hook refuses
  session->OnDataChannel(Channel("playback:rec1"));
  session->OnDataChannel(Channel("talk:1"));                // a talk channel, no slot
  session->OnDataChannel(Channel("other"));
  EXPECT_EQ(asked, (std::vector<std::string>{"gone", "rec1"}));
  auto slots = session->Slots();
  ASSERT_EQ(slots.size(), 1u);
  EXPECT_EQ(slots[0].slot, "playback:rec1");
  EXPECT_EQ(slots[0].kind, "frames");
  EXPECT_EQ(slots[0].did, "cam1");
  session->Close();

  auto without = RtcEngine(testing::LoopbackRtcOptions(clock));
  auto bare = without.OpenSession(Offer({{"application", ""}}), WithCameras({}));
  bare->OnDataChannel(Channel("api"));
  bare->OnDataChannel(Channel("playback:rec1"));
  EXPECT_EQ(api_calls.load(), 2);
  EXPECT_TRUE(bare->Slots().empty());
  without.Close();
}

}  // namespace
}  // namespace tavrel::live
