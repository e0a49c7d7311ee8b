// Headless Chromium offers to a transport on the media port and must reach
// "connected": over UDP, over ICE-TCP with UDP blocked, and through a
// coturn relay; a tampered fingerprint must be refused.
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/netns.h"
#include "testkit/page_server.h"
#include "testkit/process.h"
#include "testkit/tempdir.h"
#include "webrtc/coturn_testing.h"
#include "webrtc/media_port.h"
#include "webrtc/transport_testing.h"
#include "webrtc/transport_webrtc.h"

namespace tavrel::webrtc {
namespace {

using testing::DataChannelAnswer;
using testing::RecordingListener;

constexpr char kPage[] = R"(<!doctype html><html><body><script>
const report = (what) => fetch('/state', {method: 'POST', body: what});
@NEGOTIATE@
(async () => {
  try {
    const pc = new RTCPeerConnection({iceServers: []});
    pc.createDataChannel('state');
    pc.onconnectionstatechange = () => report(pc.connectionState);
    pc.onicecandidate = (e) => report('candidate ' + (e.candidate ? e.candidate.candidate : 'end'));
    await negotiate(pc);
    report('answered');
  } catch (e) {
    report('error ' + e);
  }
})();
</script></body></html>)";

struct Scenario {
  bool block_udp = false;
  bool block_host = false;  // media port closed to the browser: only a relay works
  bool turn = false;
  bool tamper_fingerprint = false;
  // The hub gets the offer without the browser's candidates, as when they
  // are .local names it cannot resolve: it must learn the browser's address
  // from its checks (peer-reflexive).
  bool hide_candidates = true;
};

class BrowserTest : public ::testing::Test {
 protected:
  void Run(const Scenario& scenario) {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
    testkit::TempDir dir;
    testing::TwoHosts hosts;
    const std::string hub_ip = testing::TwoHosts::kHubAddress;

    std::unique_ptr<testkit::Process> turn;
    TransportOptions options;
    if (scenario.turn) {
      turn = testing::StartCoturn(hosts.hub, dir.path(), "127.0.0.1",
                                  {"--listening-ip=127.0.0.1", "--relay-ip=" + hub_ip, "--listening-port=3478",
                                   "--lt-cred-mech", "--user=hub:secret", "--realm=tavrel.test", "--no-tls",
                                   "--no-dtls", "--min-port=49152", "--max-port=49300", "--allow-loopback-peers"});
      options.ice_servers.push_back({{"turn:127.0.0.1:3478?transport=udp"}, "hub", "secret"});
    }

    MediaPort* port = hosts.port.get();
    uint16_t media_port = port->port();
    if (scenario.block_udp || scenario.block_host) {
      std::ofstream rules(dir / "rules.nft");
      rules << "table inet tavrel_test {\n chain in {\n  type filter hook input priority 0;\n";
      rules << "  iifname != \"lo\" udp dport " << media_port << " drop\n";
      if (scenario.block_host) rules << "  iifname != \"lo\" tcp dport " << media_port << " drop\n";
      rules << " }\n}\n";
      rules.close();
      hosts.hub.Exec("nft -f " + (dir / "rules.nft").string());
    }

    auto hub = std::make_shared<RecordingListener>();
    std::shared_ptr<WebRtcTransport> transport;
    std::mutex mu;
    std::vector<std::string> browser_states;
    std::unique_ptr<testkit::PageServer> page;
    hosts.viewer.Call([&] {
      page = std::make_unique<testkit::PageServer>(
          [&](const std::string&, const std::string& path, const std::string& body) -> std::string {
            if (path == "/") return testing::WithNegotiate(kPage);
            if (path == "/offer") {
              std::string offer_text = body;
              if (scenario.tamper_fingerprint) {
                size_t at = offer_text.find("a=fingerprint:sha-256 ");
                if (at != std::string::npos) {
                  char& c = offer_text[at + 22];
                  c = c == 'A' ? 'B' : 'A';
                }
              }
              if (scenario.hide_candidates) offer_text = testing::StripCandidates(offer_text);
              SdpSession offer = ParseOffer(offer_text);
              auto t = WebRtcTransport::Open(*port, offer, options, hub);
              if (scenario.turn) hub->WaitForGathering();
              std::string answer = DataChannelAnswer(offer, *t);
              std::lock_guard lock(mu);
              transport = t;
              return answer;
            }
            if (path != "/state") return "";
            std::lock_guard lock(mu);
            browser_states.push_back(body);
            return "ok";
          });
    });

    testkit::Process browser(hosts.viewer, testing::ChromiumArgs(dir.path(), page->url()), (dir / "chromium.log").string());

    if (scenario.tamper_fingerprint) {
      EXPECT_TRUE(hub->WaitForState(TransportState::kFailed)) << "a tampered fingerprint must be refused";
      EXPECT_FALSE(hub->Saw(TransportState::kConnected));
    } else {
      EXPECT_TRUE(hub->WaitForState(TransportState::kConnected))
          << BrowserStates(mu, browser_states) << (turn ? "\nturn server:\n" + turn->Log() : "");
      std::string path;
      {
        std::lock_guard lock(mu);
        if (transport) path = transport->SelectedPath();
      }
      if (scenario.hide_candidates) {
        EXPECT_NE(path.find("/prflx/"), std::string::npos) << path;
      }
      if (scenario.block_udp) {
        EXPECT_TRUE(path.ends_with("/tcp")) << path;
      }
      if (scenario.turn) {
        EXPECT_TRUE(path.starts_with("relay/")) << path;
      }
      // The browser's data channel opens an SCTP association over our DTLS.
      EXPECT_TRUE(hub->WaitForSctp());
    }
    std::shared_ptr<WebRtcTransport> t;
    {
      std::lock_guard lock(mu);
      t = transport;
    }
    if (t) t->Close();
  }

  static std::string BrowserStates(std::mutex& mu, const std::vector<std::string>& states) {
    std::lock_guard lock(mu);
    std::string out = "browser:";
    for (const auto& s : states) out += " " + s;
    return out;
  }

};

TEST_F(BrowserTest, ConnectsOverUdp) { Run({}); }

TEST_F(BrowserTest, ConnectsOverTcpWhenUdpIsBlocked) { Run({.block_udp = true}); }

TEST_F(BrowserTest, ConnectsThroughTurnRelay) { Run({.block_host = true, .turn = true, .hide_candidates = false}); }

TEST_F(BrowserTest, RefusesTamperedFingerprint) { Run({.tamper_fingerprint = true}); }

}  // namespace
}  // namespace tavrel::webrtc
