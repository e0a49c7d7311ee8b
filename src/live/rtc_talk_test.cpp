// Talk on a session with offers written here: the renegotiation that adds
// an audio m-line, every way it is refused, and waiting for a talk channel
// on the engine's injected clock.
#include <gtest/gtest.h>

#include <future>

#include "live/rtc_engine.h"
#include "live/rtc_errors.h"
#include "live/rtc_testing.h"
#include "live/talk_sdp.h"
#include "webrtc/local_track.h"

namespace tavrel::live {
namespace {

using namespace std::chrono_literals;
using testing::Thrown;

constexpr char kFingerprint[] =
    "sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";
constexpr char kOtherFingerprint[] =
    "sha-256 11:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";
const std::string kOpusPcma = "111 8";
const std::string kRtpmaps = "a=rtpmap:111 opus/48000/2\r\na=rtpmap:8 PCMA/8000\r\n";

struct Line {
  std::string kind;                   // "audio", "video" or "application"
  std::string direction = "sendrecv";
  std::string formats = kOpusPcma;    // audio
  std::string rtpmaps = kRtpmaps;     // audio
  std::string port = "9";
};

std::string Offer(const std::vector<Line>& lines, const std::string& ufrag = "abcd",
                  const std::string& fingerprint = kFingerprint) {
  std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    if (l.kind == "application") s += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    if (l.kind == "audio") s += "m=audio " + l.port + " UDP/TLS/RTP/SAVPF " + l.formats + "\r\n";
    if (l.kind == "video") s += "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n";
    s += "c=IN IP4 0.0.0.0\r\na=mid:" + std::to_string(i) + "\r\na=ice-ufrag:" + ufrag +
         "\r\na=ice-pwd:0123456789abcdefghijkl\r\na=setup:actpass\r\na=rtcp-mux\r\n";
    if (!fingerprint.empty()) s += "a=fingerprint:" + std::string(fingerprint) + "\r\n";
    if (l.kind == "application") s += "a=sctp-port:5000\r\n";
    if (l.kind == "audio") s += "a=" + l.direction + "\r\n" + l.rtpmaps;
    if (l.kind == "video") s += "a=recvonly\r\na=rtpmap:96 VP8/90000\r\n";
  }
  return s;
}

const Line kData{"application"};

class RtcTalkTest : public ::testing::Test {
 protected:
  RtcTalkTest() : engine(std::make_unique<RtcEngine>(testing::LoopbackRtcOptions(clock))) {}
  ~RtcTalkTest() override { engine->Close(); }

  std::shared_ptr<RtcSession> Open(const std::vector<Line>& lines) { return engine->OpenSession(Offer(lines), {}); }

  testing::StepClock clock;
  std::unique_ptr<RtcEngine> engine;
};

TEST_F(RtcTalkTest, AnswersWithTheOneCodecAndReusesTheTrack) {
  auto session = Open({kData});
  const std::string offer = Offer({kData, {"audio"}});
  auto first = session->Talk(offer, "1", "opus");
  ASSERT_TRUE(first.line.track);
  EXPECT_TRUE(first.line.Sends());
  EXPECT_EQ(first.line.mid, "1");
  EXPECT_EQ(first.line.codec, "opus");
  EXPECT_EQ(first.line.track->id(), "audio");
  EXPECT_EQ(first.line.track->stream_id(), "talk-1");
  auto section = std::string(SdpSection(first.sdp, "1").value_or(""));
  EXPECT_TRUE(section.starts_with("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n")) << section;
  EXPECT_NE(section.find("a=rtpmap:111 opus/48000/2\r\n"), std::string::npos) << section;
  EXPECT_EQ(section.find("PCMA"), std::string::npos) << "one codec only\n" << section;
  EXPECT_NE(section.find("a=sendrecv\r\n"), std::string::npos) << section;
  EXPECT_NE(section.find("a=msid:talk-1 audio\r\n"), std::string::npos) << section;

  auto again = session->Talk(offer, "1", "opus");
  EXPECT_EQ(again.line.track, first.line.track) << "a repeated talk keeps the viewer's track";

  // A viewer that only speaks gets a line without a way back.
  auto speaking = session->Talk(Offer({kData, {"audio"}, {"audio", "sendonly"}}), "2", "pcma");
  EXPECT_FALSE(speaking.line.Sends());
  section = std::string(SdpSection(speaking.sdp, "2").value_or(""));
  EXPECT_TRUE(section.starts_with("m=audio 9 UDP/TLS/RTP/SAVPF 8\r\n")) << section;
  EXPECT_NE(section.find("a=recvonly\r\n"), std::string::npos) << section;
}

TEST_F(RtcTalkTest, RefusesWhatCannotCarryTalk) {
  const std::string bad = "bad request: tavrel: bad session request: ";
  const std::string no_line = std::string(kErrNoTalkLine.text);
  const std::string good = Offer({kData, {"audio"}});
  std::vector<Line> many(34, kData);
  struct Case {
    const char* name;
    std::string offer, mid, codec, want;
  } cases[] = {
      {"TooLarge", good + "a=x:" + std::string(262'145 - good.size(), 'x') + "\r\n", "1", "opus", bad + "tavrel: offer too large"},
      {"NotSdp", "hello", "1", "opus", bad + "tavrel: offer is not valid SDP"},
      {"ThirtyFourMlines", Offer(many), "1", "opus", bad + "tavrel: offer must have between 1 and 33 m-lines"},
      // The endpoint is checked before the codec and the m-line.
      {"AnotherEndpoint", Offer({kData, {"audio"}}, "abcd", kOtherFingerprint), "1", "g722",
       bad + "talk offer of another DTLS endpoint"},
      {"NoFingerprint", Offer({kData, {"audio"}}, "abcd", ""), "1", "opus", bad + "talk offer of another DTLS endpoint"},
      {"OtherCodec", good, "1", "g722", bad + "tavrel: talk codec g722"},
      {"OpusInCapitals", good, "1", "OPUS", bad + "tavrel: talk codec OPUS"},
      {"ReceiveOnly", Offer({kData, {"audio", "recvonly"}}), "1", "opus", no_line},
      {"PcmuOnly", Offer({kData, {"audio", "sendrecv", "0", "a=rtpmap:0 PCMU/8000\r\n"}}), "1", "pcma", no_line},
      {"RefusedMline", Offer({kData, {"audio", "sendrecv", kOpusPcma, kRtpmaps, "0"}}), "1", "opus", no_line},
      {"NoSuchMid", good, "5", "opus", no_line},
      {"NotAnAudioMid", good, "0", "opus", no_line},
      {"ChangedMline", Offer({{"video"}, {"audio"}}), "1", "opus", bad + "offer rejected"},
  };
  auto session = Open({kData});
  for (const auto& c : cases) {
    EXPECT_EQ(Thrown([&] { session->Talk(c.offer, c.mid, c.codec); }), c.want) << c.name;
  }
  // Still able to talk after all of them.
  EXPECT_TRUE(session->Talk(good, "1", "opus").line.Sends());
  session->Close();
  EXPECT_EQ(Thrown([&] { session->Talk(good, "1", "opus"); }), std::string(kErrSessionClosed.text));
}

TEST_F(RtcTalkTest, TrackThatLandsOnAnotherMlineIsTakenBackAndTheOfferAnswered) {
  // Audio m-line 1 only sends from the viewer, so the hub's side of it has
  // no track yet: a new track would land there, not on m-line 2.
  auto session = Open({kData, {"audio", "sendonly"}});
  const std::string talk = Offer({kData, {"audio", "sendonly"}, {"audio"}});
  EXPECT_EQ(Thrown([&] { session->Talk(talk, "2", "opus"); }), std::string(kErrNoTalkLine.text));
  // The session answered the talk offer itself: the connection now knows
  // three m-lines, so an offer of the first two alone is refused.
  EXPECT_EQ(Thrown([&] { session->Restart(Offer({kData, {"audio", "sendonly"}}, "efgh")); }),
            "bad request: tavrel: bad session request: offer rejected");
  EXPECT_EQ(Thrown([&] { session->Restart(Offer({kData, {"audio", "sendonly"}, {"audio"}}, "efgh")); }), "no error");
}

TEST_F(RtcTalkTest, TalkChannelTimesOutOnTheEnginesClockAndEndsWithTheSession) {
  auto session = Open({kData});
  EXPECT_EQ(Thrown([&] { session->TalkChannel("a", "g711"); }), "tavrel: talk codec g711");
  // The channel never opens: the wait fails once the engine's clock moves
  // past it (TalkChannelsTest checks the three seconds exactly).
  auto waiting = std::async(std::launch::async, [&] { return Thrown([&] { session->TalkChannel("a", "pcma"); }); });
  for (int i = 0; i < 1000 && waiting.wait_for(5ms) != std::future_status::ready; ++i) clock.Advance(1000ms);
  ASSERT_EQ(waiting.wait_for(testing::kWaitLimit), std::future_status::ready);
  EXPECT_EQ(waiting.get(), std::string(kErrNoTalkLine.text));

  // The session ends while a caller waits, or before it began to.
  auto closing = std::async(std::launch::async, [&] { return Thrown([&] { session->TalkChannel("b", "opus"); }); });
  session->Close();
  ASSERT_EQ(closing.wait_for(testing::kWaitLimit), std::future_status::ready);
  EXPECT_EQ(closing.get(), std::string(kErrSessionClosed.text));
}

}  // namespace
}  // namespace tavrel::live
