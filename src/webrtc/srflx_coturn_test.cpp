// Server-reflexive gathering from the media-port sockets against coturn as
// a "stun:" server: the hub sits on a LAN behind an nftables NAT, coturn on
// the WAN side, so the mapped address differs from the host address.
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/netns.h"
#include "testkit/tempdir.h"
#include "webrtc/coturn_testing.h"
#include "webrtc/media_port.h"
#include "webrtc/sdp_session.h"
#include "webrtc/transport_testing.h"
#include "webrtc/transport_webrtc.h"

namespace tavrel::webrtc {
namespace {

constexpr char kHubA[] = "192.168.78.2";
constexpr char kHubB[] = "192.168.78.3";
constexpr char kRouterWan[] = "198.51.102.1";
constexpr char kStunServer[] = "198.51.102.2";
constexpr char kSilentServer[] = "198.51.102.9";  // nobody there

// A data-channel offer; only its ICE credentials and fingerprint matter.
constexpr char kOffer[] = R"(v=0
o=- 1 2 IN IP4 127.0.0.1
s=-
t=0 0
m=application 9 UDP/DTLS/SCTP webrtc-datachannel
c=IN IP4 0.0.0.0
a=mid:0
a=ice-ufrag:abcd
a=ice-pwd:0123456789abcdefghijkl
a=fingerprint:sha-256 AA:BB:CC
a=setup:actpass
a=sctp-port:5000
)";

// Records the candidates found after opening and how many had come when
// gathering was reported complete.
class CandidateListener : public testing::RecordingListener {
 public:
  void OnLocalCandidate(const IceCandidate& c) override {
    std::lock_guard lock(mu_);
    candidates_.push_back(c);
  }
  void OnGatheringComplete() override {
    {
      std::lock_guard lock(mu_);
      before_complete_ = candidates_.size();
    }
    RecordingListener::OnGatheringComplete();
  }
  std::vector<IceCandidate> Candidates() {
    std::lock_guard lock(mu_);
    return candidates_;
  }
  size_t BeforeComplete() {
    std::lock_guard lock(mu_);
    return before_complete_;
  }

 private:
  std::mutex mu_;
  std::vector<IceCandidate> candidates_;
  size_t before_complete_ = 0;
};

// hub (two LAN addresses) — router — wan (coturn), with or without
// masquerading on the router's WAN side.
class SrflxCoturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    hub_ = std::make_unique<testkit::Netns>(testkit::UniqueName("sh"));
    router_ = std::make_unique<testkit::Netns>(testkit::UniqueName("sr"));
    wan_ = std::make_unique<testkit::Netns>(testkit::UniqueName("sw"));
    const std::string hub_if = testkit::UniqueName("shl");
    wan_if_ = testkit::UniqueName("srw");
    testkit::Link(*hub_, hub_if, std::string(kHubA) + "/24", *router_, testkit::UniqueName("srl"), "192.168.78.1/24");
    testkit::Link(*router_, wan_if_, std::string(kRouterWan) + "/24", *wan_, testkit::UniqueName("swl"),
                  std::string(kStunServer) + "/24");
    hub_->Exec("ip addr add " + std::string(kHubB) + "/24 dev " + hub_if);
    hub_->Exec("ip route add default via 192.168.78.1");
    wan_->Exec(std::string("ip route add default via ") + kRouterWan);
    router_->Exec("sysctl -qw net.ipv4.ip_forward=1");
    turn_ = testing::StartCoturn(*wan_, dir_.path(), kStunServer,
                                 {"--stun-only", "--no-tls", "--no-dtls", "--listening-ip=" + std::string(kStunServer),
                                  "--listening-port=3478"});
    hub_->Call([&] {
      MediaPortOptions o;
      o.port = 0;
      o.tcp = false;
      o.addresses = [] {
        return std::vector<TransportAddress>{*TransportAddress::Parse(kHubA, 0), *TransportAddress::Parse(kHubB, 0)};
      };
      port_ = std::make_unique<MediaPort>(o);
    });
  }

  void TearDown() override {
    port_.reset();
    turn_.reset();
  }

  void Masquerade() {
    std::ofstream(dir_ / "nat.nft") << "table ip tavrel_nat {\n chain post {\n  type nat hook postrouting priority 100;\n"
                                    << "  oifname \"" << wan_if_ << "\" masquerade\n }\n}\n";
    router_->Exec("nft -f " + (dir_ / "nat.nft").string());
  }

  // Opens a transport with these STUN servers and waits for gathering.
  std::shared_ptr<WebRtcTransport> Gather(const std::vector<std::string>& urls, const std::shared_ptr<CandidateListener>& listener) {
    TransportOptions options;
    options.ice_servers.push_back({urls, "", ""});
    auto transport = WebRtcTransport::Open(*port_, ParseOffer(kOffer), options, listener);
    EXPECT_TRUE(listener->WaitForGathering(std::chrono::seconds(15))) << turn_->Log();
    return transport;
  }

  testkit::TempDir dir_;
  std::unique_ptr<testkit::Netns> hub_, router_, wan_;
  std::string wan_if_;
  std::unique_ptr<testkit::Process> turn_;
  std::unique_ptr<MediaPort> port_;
};

TEST_F(SrflxCoturnTest, BehindNatGathersMappedAddressOfEachMediaSocket) {
  Masquerade();
  auto listener = std::make_shared<CandidateListener>();
  auto transport = Gather({std::string("stun:") + kStunServer + ":3478"}, listener);
  auto found = listener->Candidates();
  // One candidate per media socket, both there when gathering completes.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(listener->BeforeComplete(), 2u);
  const uint16_t media_port = port_->port();
  std::vector<std::string> bases;
  bool kept_port = false;
  for (const auto& c : found) {
    EXPECT_EQ(c.type, IceCandidateType::kServerReflexive);
    EXPECT_EQ(c.protocol, IceProtocol::kUdp);
    EXPECT_EQ(c.host, kRouterWan);
    ASSERT_TRUE(c.related);
    EXPECT_EQ(c.related->port, media_port);
    bases.push_back(c.related->IpText());
    // Masquerading keeps a free source port, so the request that left the
    // media-port socket shows up with the media port.
    kept_port = kept_port || c.port == media_port;
  }
  EXPECT_TRUE(kept_port);
  std::sort(bases.begin(), bases.end());
  EXPECT_EQ(bases, (std::vector<std::string>{kHubA, kHubB}));
  EXPECT_NE(found[0].foundation, found[1].foundation);

  // The answer carries them next to the host candidates.
  auto answer = transport->AnswerParameters();
  EXPECT_TRUE(answer.gathering_complete);
  int srflx = 0;
  for (const auto& c : answer.candidates) srflx += c.type == IceCandidateType::kServerReflexive;
  EXPECT_EQ(srflx, 2);
  transport->Close();
}

TEST_F(SrflxCoturnTest, WithoutNatOrAnswerGathersNothingExtraButCompletes) {
  // Routed without NAT the mapped address is the host address, which is no
  // new candidate; a server that never answers only delays completion.
  auto listener = std::make_shared<CandidateListener>();
  auto transport = Gather({std::string("stun:") + kStunServer + ":3478", std::string("stun:") + kSilentServer},
                          listener);
  EXPECT_TRUE(listener->Candidates().empty());
  auto answer = transport->AnswerParameters();
  EXPECT_TRUE(answer.gathering_complete);
  EXPECT_EQ(answer.candidates.size(), 2u);  // the two host candidates
  transport->Close();
}

}  // namespace
}  // namespace tavrel::webrtc
