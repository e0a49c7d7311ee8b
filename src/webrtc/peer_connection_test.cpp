// The peer connection's negotiation without a remote peer: offers written
// here, a media port on loopback that nobody connects to.
#include "testkit/log_capture.h"
#include "webrtc/loopback_testing.h"
#include "webrtc/peer_connection.h"
#include "webrtc/sdp_transport.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <future>
#include <mutex>

namespace tavrel::webrtc {
namespace {

constexpr char kFingerprint[] = "sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99";

const char kVideo[] =
    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=rtcp-fb:102 nack\r\n"
    "a=fmtp:102 packetization-mode=1;profile-level-id=42e01f\r\n";
const char kAudio[] =
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 8\r\n"
    "a=rtpmap:111 opus/48000/2\r\n"
    "a=ssrc:777 cname:viewer\r\n";
const char kVp8[] =
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
    "a=rtpmap:96 VP8/90000\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n";
const char kData[] = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=sctp-port:5000\r\n";

struct Line {
  const char* media;
  const char* direction;  // nullptr for the application m-line
};

// An offer of `lines`, mids 0, 1, ... in order, all in one BUNDLE group.
std::string Offer(const std::vector<Line>& lines, const std::string& ufrag = "abcd",
                  const std::string& fingerprint = kFingerprint) {
  std::string s = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE";
  for (size_t i = 0; i < lines.size(); ++i) s += " " + std::to_string(i);
  s += "\r\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    s += lines[i].media;
    s += "c=IN IP4 0.0.0.0\r\na=mid:" + std::to_string(i) + "\r\na=ice-ufrag:" + ufrag +
         "\r\na=ice-pwd:0123456789abcdefghijkl\r\na=fingerprint:" + fingerprint + "\r\na=setup:actpass\r\na=rtcp-mux\r\n";
    if (lines[i].direction) s += std::string("a=") + lines[i].direction + "\r\n";
  }
  return s;
}

template <typename F>
void ExpectError(const Sentinel& sentinel, F f) {
  try {
    f();
    ADD_FAILURE() << "expected " << sentinel.text;
  } catch (const Error& e) {
    EXPECT_TRUE(e.Is(sentinel)) << e.what();
  }
}

class PeerConnectionTest : public ::testing::Test {
 protected:
  PeerConnectionTest() {
    port_ = std::make_unique<MediaPort>(testing::LoopbackPortOptions());
    pc_ = PeerConnection::Create(*port_);
  }
  ~PeerConnectionTest() override { pc_->Close(); }

  SdpSession Negotiate(const std::string& offer) {
    pc_->SetRemoteDescription(offer);
    std::string answer = pc_->CreateAnswer();
    pc_->SetLocalDescription();
    return SdpSession::Parse(answer);
  }

  // Holds the port's thread until the returned promise is set, so that
  // the transport's own events wait behind whatever the test does next.
  std::promise<void> HoldPortThread() {
    std::promise<void> release;
    std::promise<void> holding;
    boost::asio::post(port_->context(), [&holding, wait = release.get_future()] {
      holding.set_value();
      wait.wait();
    });
    holding.get_future().wait();
    return release;
  }

  // Returns once the port has ticked (and so flushed every transport's
  // events) at least once more. Timers of one io thread fire in the order
  // they expire, so this waits on order, not on speed.
  void WaitForTick() {
    std::promise<void> done;
    boost::asio::steady_timer later(port_->context(), std::chrono::milliseconds(100));
    later.async_wait([&](boost::system::error_code) { done.set_value(); });
    done.get_future().wait();
  }

  std::unique_ptr<MediaPort> port_;
  std::shared_ptr<PeerConnection> pc_;
};

TEST_F(PeerConnectionTest, AnswersEachMlineAndPlacesTheTrackOnTheReceivingViewersVideo) {
  // Shared with the handlers, which may still run on the port's thread.
  struct Seen {
    std::mutex mu;
    std::vector<IceCandidateType> types;
    int gathered = 0;
  };
  auto seen = std::make_shared<Seen>();
  pc_->OnLocalCandidate([seen](const IceCandidate& c) {
    std::lock_guard lock(seen->mu);
    seen->types.push_back(c.type);
  });
  pc_->OnGatheringComplete([seen] {
    std::lock_guard lock(seen->mu);
    ++seen->gathered;
  });

  // The transport finishes gathering while the offer is applied but reports
  // it on its own thread only after the answer announced it.
  std::promise<void> release = HoldPortThread();
  pc_->SetRemoteDescription(Offer({{kAudio, "sendrecv"}, {kVideo, "recvonly"}, {kData, nullptr}}));
  auto transceivers = pc_->Transceivers();
  ASSERT_EQ(transceivers.size(), 2u);
  EXPECT_EQ(transceivers[0]->mid(), "0");
  EXPECT_EQ(transceivers[0]->kind(), MediaKind::kAudio);
  EXPECT_EQ(transceivers[1]->mid(), "1");
  EXPECT_FALSE(transceivers[1]->current_direction());

  auto video = std::make_shared<LocalTrack>(H264Codec(), "video", "tavrel");
  EXPECT_EQ(pc_->AddTrack(video), transceivers[1]);
  EXPECT_EQ(pc_->LocalDescription(), "") << "nothing before the local description is set";
  SdpSession answer = SdpSession::Parse(pc_->CreateAnswer());
  pc_->SetLocalDescription();

  ASSERT_EQ(answer.media.size(), 3u);
  EXPECT_TRUE(answer.media[0].attributes.Has("recvonly"));
  EXPECT_EQ(answer.media[0].formats, (std::vector<std::string>{"111", "8"}));
  EXPECT_TRUE(answer.media[1].attributes.Has("sendonly"));
  EXPECT_EQ(answer.media[1].attributes.Get("msid"), "tavrel video");
  EXPECT_EQ(answer.media[2].attributes.Get("sctp-port"), "5000");
  EXPECT_EQ(answer.attributes.Get("group"), "BUNDLE 0 1 2");
  EXPECT_EQ(transceivers[1]->current_direction(), Direction::kSendOnly);
  ASSERT_TRUE(transceivers[1]->send_codec());
  EXPECT_EQ(transceivers[1]->send_codec()->payload_type, 102);
  EXPECT_TRUE(video->sending());
  ASSERT_TRUE(transceivers[0]->remote_track());
  EXPECT_EQ(transceivers[0]->remote_track()->Codec(8)->mime, "audio/PCMA");

  std::string local = pc_->LocalDescription();
  EXPECT_NE(local.find("a=candidate:"), std::string::npos) << local;
  EXPECT_NE(local.find("127.0.0.1"), std::string::npos);
  EXPECT_NE(local.find("a=end-of-candidates"), std::string::npos);
  EXPECT_TRUE(pc_->GatheringComplete());
  release.set_value();
  WaitForTick();
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->gathered, 1) << "the end of gathering is announced once";
  EXPECT_EQ(seen->types, (std::vector<IceCandidateType>{IceCandidateType::kHost}));
}

TEST_F(PeerConnectionTest, RefusesCallsOutOfOrderAndForeignOffers) {
  ExpectError(kNoRemoteOffer, [&] { pc_->CreateAnswer(); });
  ExpectError(kSdpNoIce, [&] { pc_->SetRemoteDescription("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + std::string(kData)); });
  ExpectError(kSdpInvalid, [&] { pc_->SetRemoteDescription("not sdp"); });
  pc_->SetRemoteDescription(Offer({{kVideo, "recvonly"}, {kData, nullptr}}));
  ExpectError(kNoRemoteOffer, [&] { pc_->SetLocalDescription(); });
  pc_->CreateAnswer();
  pc_->SetLocalDescription();

  ExpectError(kOfferRejected, [&] {
    pc_->SetRemoteDescription(Offer({{kVideo, "recvonly"}, {kData, nullptr}}, "abcd", "sha-256 01:02"));
  });
  ExpectError(kOfferRejected, [&] { pc_->SetRemoteDescription(Offer({{kVideo, "recvonly"}})); });
  ExpectError(kOfferRejected, [&] { pc_->SetRemoteDescription(Offer({{kAudio, "recvonly"}, {kData, nullptr}})); });
  ExpectError(kCodecKind, [&] { pc_->Transceivers()[0]->SetCodecPreferences({OpusCodec()}); });

  pc_->Close();
  EXPECT_EQ(pc_->state(), TransportState::kClosed);
  EXPECT_EQ(pc_->LocalDescription(), "");
  ExpectError(kConnectionClosed, [&] { pc_->SetRemoteDescription(Offer({{kVideo, "recvonly"}, {kData, nullptr}})); });
}

TEST_F(PeerConnectionTest, RenegotiationPairsAnAddedTransceiverAndNewCredentialsRestartIce) {
  SdpSession first = Negotiate(Offer({{kData, nullptr}}));
  auto mosaic = std::make_shared<LocalTrack>(H264Codec(), "mosaic", "tavrel");
  auto added = pc_->AddTransceiver(mosaic, Direction::kSendOnly);
  EXPECT_EQ(added->mid(), "");

  SdpSession second = Negotiate(Offer({{kData, nullptr}, {kVideo, "sendrecv"}}));
  EXPECT_EQ(added->mid(), "1");
  EXPECT_EQ(pc_->Transceivers().size(), 1u);
  EXPECT_TRUE(second.media[1].attributes.Has("sendonly"));
  EXPECT_EQ(second.media[0].attributes.Get("ice-ufrag"), first.media[0].attributes.Get("ice-ufrag"));
  auto origin = [](const SdpSession& s) { return s.lines[1].substr(0, s.lines[1].find(' ', 4)); };  // "o=- <id>"
  EXPECT_EQ(origin(second), origin(first)) << "one origin for the whole connection";
  EXPECT_NE(second.lines[1], first.lines[1]) << "a new version for each answer";

  SdpSession restarted = Negotiate(Offer({{kData, nullptr}, {kVideo, "sendrecv"}}, "wxyz"));
  EXPECT_NE(restarted.media[0].attributes.Get("ice-ufrag"), first.media[0].attributes.Get("ice-ufrag"));
  EXPECT_TRUE(restarted.media[1].attributes.Has("sendonly"));
}

TEST_F(PeerConnectionTest, RemovedTrackStopsAtOnceAndTheNextAnswerSaysSo) {
  pc_->SetRemoteDescription(Offer({{kVideo, "recvonly"}}));
  auto video = std::make_shared<LocalTrack>(H264Codec(), "video", "tavrel");
  auto t = pc_->AddTrack(video);
  pc_->CreateAnswer();
  pc_->SetLocalDescription();
  EXPECT_TRUE(video->sending());

  pc_->RemoveTrack(t);
  EXPECT_FALSE(video->sending());
  EXPECT_FALSE(t->track());
  SdpSession answer = Negotiate(Offer({{kVideo, "recvonly"}}));
  EXPECT_TRUE(answer.media[0].attributes.Has("inactive"));
  EXPECT_EQ(t->current_direction(), Direction::kInactive);

  // The viewer stops the m-line: its transceiver stops, no new one appears.
  std::string stopped = Offer({{kVideo, "recvonly"}, {kData, nullptr}});
  stopped.replace(stopped.find("m=video 9"), 9, "m=video 0");
  auto track = std::make_shared<LocalTrack>(H264Codec(), "video2", "tavrel");
  EXPECT_EQ(pc_->AddTrack(track), t);
  SdpSession rejected = Negotiate(stopped);
  EXPECT_EQ(rejected.media[0].port, 0);
  EXPECT_FALSE(track->sending());
  EXPECT_EQ(pc_->Transceivers().size(), 1u);
}

TEST_F(PeerConnectionTest, LogsAnMlineRefusedForWantOfACodecOnce) {
  testkit::LogCapture log;
  auto video = std::make_shared<LocalTrack>(H264Codec(), "video", "tavrel");
  SdpSession first = Negotiate(Offer({{kData, nullptr}, {kVp8, "recvonly"}}));
  ASSERT_EQ(first.media.size(), 2u);
  EXPECT_EQ(first.media[1].port, 0);
  EXPECT_EQ(first.attributes.Get("group"), "BUNDLE 0");
  EXPECT_EQ(log.With({"no codec in common on an m-line", "mid=1", "kind=video", "VP8 rtx", "answer=refused"}).size(), 1u);

  // The same refusal again, and a track the hub could send: nothing new.
  pc_->SetRemoteDescription(Offer({{kData, nullptr}, {kVp8, "recvonly"}}));
  pc_->AddTrack(video);
  pc_->CreateAnswer();
  pc_->CreateAnswer();
  pc_->SetLocalDescription();
  EXPECT_EQ(log.With({"no codec in common"}).size(), 1u) << "logged once per refusal";

  // An accepted m-line refused later is a new refusal.
  EXPECT_NE(Negotiate(Offer({{kData, nullptr}, {kVideo, "recvonly"}})).media[1].port, 0);
  Negotiate(Offer({{kData, nullptr}, {kVp8, "recvonly"}}));
  EXPECT_EQ(log.With({"no codec in common", "mid=1"}).size(), 2u);
}

TEST_F(PeerConnectionTest, KeepsTheBundleTagWithoutACommonCodecInactive) {
  testkit::LogCapture log;
  pc_->SetRemoteDescription(Offer({{kVp8, "recvonly"}, {kData, nullptr}}));
  auto video = std::make_shared<LocalTrack>(H264Codec(), "video", "tavrel");
  auto placed = pc_->AddTrack(video);
  SdpSession answer = SdpSession::Parse(pc_->CreateAnswer());
  pc_->SetLocalDescription();
  ASSERT_EQ(answer.media.size(), 2u);
  EXPECT_NE(answer.media[0].port, 0) << "the group's transport stays on the offerer's tag";
  EXPECT_TRUE(answer.media[0].attributes.Has("inactive"));
  EXPECT_EQ(answer.media[0].formats, (std::vector<std::string>{"96", "97"})) << "as offered";
  EXPECT_EQ(answer.attributes.Get("group"), "BUNDLE 0 1");
  EXPECT_EQ(placed->current_direction(), Direction::kInactive);
  EXPECT_FALSE(placed->send_codec());
  EXPECT_FALSE(video->sending());
  EXPECT_EQ(log.With({"no codec in common on an m-line", "mid=0", "answer=inactive"}).size(), 1u);

  // Alone in its offer the m-line has nothing to carry: refused.
  auto alone = PeerConnection::Create(*port_);
  alone->SetRemoteDescription(Offer({{kVp8, "recvonly"}}));
  SdpSession refused = SdpSession::Parse(alone->CreateAnswer());
  alone->Close();
  EXPECT_EQ(refused.media[0].port, 0);
  EXPECT_FALSE(refused.attributes.Has("group"));
}

TEST_F(PeerConnectionTest, CloseReportsClosedOnce) {
  std::vector<TransportState> states;
  pc_->OnConnectionState([&](TransportState s) { states.push_back(s); });
  Negotiate(Offer({{kData, nullptr}}));
  pc_->Close();
  pc_->Close();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), TransportState::kClosed);
  EXPECT_EQ(std::count(states.begin(), states.end(), TransportState::kClosed), 1);
  EXPECT_FALSE(pc_->SctpFigures());
}

}  // namespace
}  // namespace tavrel::webrtc
