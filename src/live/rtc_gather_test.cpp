// How long an answer waits for candidates, on an injected clock: at once
// without servers (gathering completes), 200 ms after the awaited
// server-reflexive candidate while another server is still silent
// (scripted STUN servers on loopback), the whole 1.5 s with host
// candidates only when no STUN server answers.
#include <gtest/gtest.h>

#include <future>

#include "live/rtc_engine.h"
#include "live/rtc_testing.h"
#include "testkit/udp_responder.h"
#include "webrtc/stun_message.h"

namespace tavrel::live {
namespace {

using namespace std::chrono_literals;

const char kOffer[] =
    "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=ice-ufrag:abcd\r\n"
    "a=ice-pwd:0123456789abcdefghijkl\r\na=setup:actpass\r\na=rtcp-mux\r\na=recvonly\r\n"
    "a=fingerprint:sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99\r\n"
    "a=rtpmap:102 H264/90000\r\na=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n";

class RtcGatherTest : public ::testing::Test {
 protected:
  RtcGatherTest() : engine(std::make_unique<RtcEngine>(testing::LoopbackRtcOptions(clock))) {}
  ~RtcGatherTest() override { engine->Close(); }

  std::future<std::shared_ptr<RtcSession>> Open(std::vector<std::string> urls) {
    return std::async(std::launch::async, [this, urls] {
      SessionOptions o;
      if (!urls.empty()) o.ice_servers = {{urls, "", ""}};
      return engine->OpenSession(kOffer, std::move(o));
    });
  }
  // Waits until the clock was asked `times` times for a wait of `d`.
  bool AskedFor(base::Millis d, long times = 1) {
    return testing::WaitUntil([&] {
      auto sleeps = clock.WaitSleeps(clock.SleepCount(), 0);
      return std::count(sleeps.begin(), sleeps.end(), d) >= times;
    });
  }

  testing::StepClock clock;
  std::unique_ptr<RtcEngine> engine;
};

TEST_F(RtcGatherTest, WithoutServersAnswersAtGatheringComplete) {
  auto opening = Open({});
  ASSERT_EQ(opening.wait_for(10s), std::future_status::ready) << "no clock step needed";
  auto session = opening.get();
  EXPECT_NE(session->answer().find("typ host"), std::string::npos);
  auto addrs = engine->MediaAddrs();
  ASSERT_EQ(addrs.size(), 1u);
  EXPECT_EQ(addrs[0].IpText(), "127.0.0.1");
  EXPECT_NE(engine->media_port(), 0) << "a listen address without a port picks one at start";
  session->Close();
}

TEST_F(RtcGatherTest, UnansweredStunWaitsTheWholeTimeWithHostCandidatesOnly) {
  testkit::UdpResponder silent([](const testkit::UdpResponder::Bytes&) { return std::vector<testkit::UdpResponder::Bytes>{}; });
  auto opening = Open({"stun:127.0.0.1:" + std::to_string(silent.port())});
  ASSERT_TRUE(AskedFor(1500ms));
  clock.Advance(1499ms);
  EXPECT_EQ(opening.wait_for(100ms), std::future_status::timeout) << "answered before 1.5 s";
  clock.Advance(1ms);
  ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
  auto session = opening.get();
  EXPECT_NE(session->answer().find("typ host"), std::string::npos);
  EXPECT_EQ(session->answer().find("typ srflx"), std::string::npos);
  EXPECT_FALSE(silent.Requests().empty()) << "the STUN server was asked";
  session->Close();
}

TEST_F(RtcGatherTest, AnsweredStunEndsTheWait200MsLater) {
  auto mapped = *webrtc::TransportAddress::Parse("203.0.113.9", 40000);
  testkit::UdpResponder stun([mapped](const testkit::UdpResponder::Bytes& request) {
    auto m = webrtc::StunMessage::Parse(request);
    if (!m) return std::vector<testkit::UdpResponder::Bytes>{};
    return std::vector<testkit::UdpResponder::Bytes>{
        webrtc::StunBuilder(webrtc::StunMethod::kBinding, webrtc::StunClass::kSuccess, m->transaction_id())
            .AddXorAddress(webrtc::stun_attr::kXorMappedAddress, mapped)
            .Finish()};
  });
  // A second server that never answers keeps gathering from completing,
  // which would end the wait at once.
  testkit::UdpResponder silent([](const testkit::UdpResponder::Bytes&) { return std::vector<testkit::UdpResponder::Bytes>{}; });
  auto opening = Open({"stun:127.0.0.1:" + std::to_string(stun.port()), "stun:127.0.0.1:" + std::to_string(silent.port())});
  ASSERT_TRUE(AskedFor(200ms)) << "the grace timer starts once the srflx candidate came";
  EXPECT_EQ(opening.wait_for(100ms), std::future_status::timeout);
  clock.Advance(200ms);
  ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
  auto session = opening.get();
  EXPECT_NE(session->answer().find("203.0.113.9 40000 typ srflx"), std::string::npos) << session->answer();

  // An ICE restart answers with the server-reflexive candidate again.
  std::string offer = kOffer;
  offer.replace(offer.find("ice-ufrag:abcd"), 14, "ice-ufrag:efgh");
  auto restarting = std::async(std::launch::async, [&] { return session->Restart(offer); });
  ASSERT_TRUE(AskedFor(200ms, 2));
  clock.Advance(200ms);
  ASSERT_EQ(restarting.wait_for(10s), std::future_status::ready);
  std::string again = restarting.get();
  EXPECT_NE(again.find("203.0.113.9 40000 typ srflx"), std::string::npos) << again;
  EXPECT_EQ(again.find("ice-ufrag:" + session->answer().substr(session->answer().find("ice-ufrag:") + 10, 4)),
            std::string::npos)
      << "new credentials";
  session->Close();
}

TEST_F(RtcGatherTest, PublicCandidatesJoinEveryAnswer) {
  engine->SetPublicCandidates([] {
    return std::vector<webrtc::PublicCandidate>{
        {"udp", *webrtc::TransportAddress::Parse("203.0.113.7", 8555), *webrtc::TransportAddress::Parse("127.0.0.1", 8555)}};
  });
  auto opening = Open({});
  ASSERT_EQ(opening.wait_for(10s), std::future_status::ready);
  auto session = opening.get();
  EXPECT_NE(session->answer().find("a=candidate:trpm1 1 udp 1694498815 203.0.113.7 8555 typ srflx raddr 127.0.0.1 rport 8555"),
            std::string::npos);
  std::string restart = kOffer;
  restart.replace(restart.find("ice-ufrag:abcd"), 14, "ice-ufrag:efgh");
  EXPECT_NE(session->Restart(restart).find("a=candidate:trpm1 "), std::string::npos) << "restarts add them too";
  session->Close();
}

}  // namespace
}  // namespace tavrel::live
