// The TURN client against coturn over UDP, TCP and TLS ("turns:"): two
// allocations relay data to each other through Send/Data indications and
// then through bound channels, refresh, survive a stale nonce, and
// release. The test drives the client's clock, so refreshes come on demand.
// Then a whole transport connects to python3-aiortc through its relay.
#include <boost/asio.hpp>

#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "testkit/netns.h"
#include "testkit/tempdir.h"
#include "testkit/test_ca.h"
#include "webrtc/coturn_testing.h"
#include "webrtc/transport_testing.h"
#include "webrtc/transport_webrtc.h"
#include "webrtc/turn_client.h"
#include "webrtc/turn_connection.h"
#include "webrtc/turn_framing.h"

namespace tavrel::webrtc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// What the server answered: method, class and error code (0 on success).
using Answer = std::tuple<StunMethod, StunClass, int>;

// One allocation on its own connection to the server. Every call into the
// client happens under mu_, from the test thread or the network thread.
class Allocation final : public TurnClient::Listener {
 public:
  Allocation(asio::io_context& io, const std::string& url_text, const std::string& extra_ca_pem)
      : url_(*IceServerUrl::Parse(url_text)),
        client_("hub", "secret", url_.transport != IceServerUrl::Transport::kUdp, *this) {
    TurnConnection::Callbacks cb;
    cb.connected = [this] { Locked([&] { client_.Start(now_ms_); }); };
    cb.message = [this](std::span<const uint8_t> m) {
      Locked([&] {
        if (IsChannelData(m)) {
          ++channel_data_in_;
        } else if (auto s = StunMessage::Parse(m); s && s->message_class() != StunClass::kIndication) {
          auto error = s->ErrorCode();
          answers_.emplace_back(s->method(), s->message_class(), error ? error->code : 0);
        }
        client_.Receive(m, now_ms_);
      });
    };
    cb.failed = [this](const std::string& why) { Locked([&] { failure_ = why; }); };
    std::lock_guard lock(mu_);
    connection_ = TurnConnection::Start(io, url_, extra_ca_pem, std::move(cb));
  }

  // TurnClient::Listener, under mu_.
  void OnTurnSend(std::span<const uint8_t> bytes) override {
    sent_channel_data_ = IsChannelData(bytes);
    connection_->Send(bytes);
  }
  void OnTurnAllocated(const TransportAddress&, const TransportAddress&) override {}
  void OnTurnData(const TransportAddress& peer, std::span<const uint8_t> data) override {
    received_.emplace_back(peer, std::string(base::AsText(data)));
  }
  void OnTurnFailed(const std::string& why) override { failure_ = why; }

  // Hang guard only: returns as soon as `done` holds.
  bool Wait(const std::function<bool()>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 15s, [&] { return done() || !failure_.empty(); }) && done();
  }
  bool WaitReady() {
    return Wait([&] { return client_.state() == TurnClient::State::kReady; });
  }
  // Waits until the server has answered `method` with success `n` times.
  bool WaitSuccesses(StunMethod method, int n) {
    return Wait([&] { return Count(method, StunClass::kSuccess, 0) >= n; });
  }
  bool WaitData(const TransportAddress& from, const std::string& text) {
    return Wait([&] { return std::find(received_.begin(), received_.end(), std::pair(from, text)) != received_.end(); });
  }

  TransportAddress Relayed() {
    std::lock_guard lock(mu_);
    return *client_.relayed();
  }
  void Permit(const TransportAddress& peer) {
    Locked([&] { client_.Permit(peer, now_ms_); });
  }
  // Returns whether the data left as ChannelData.
  bool SendTo(const TransportAddress& peer, const std::string& text) {
    bool channel = false;
    Locked([&] {
      EXPECT_TRUE(client_.SendTo(peer, base::AsBytes(text)));
      channel = sent_channel_data_;
    });
    return channel;
  }
  // Moves the client's clock on and lets its timers run.
  void Advance(int64_t ms) {
    Locked([&] { client_.Tick(now_ms_ += ms); });
  }
  void Close() {
    Locked([&] { client_.Close(); });
  }
  int Count(StunMethod method, StunClass cls, int code) {
    return static_cast<int>(std::count(answers_.begin(), answers_.end(), Answer{method, cls, code}));
  }
  int CountLocked(StunMethod method, StunClass cls, int code) {
    std::lock_guard lock(mu_);
    return Count(method, cls, code);
  }
  int ChannelDataIn() {
    std::lock_guard lock(mu_);
    return channel_data_in_;
  }
  std::string Failure() {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  template <typename Fn>
  void Locked(Fn fn) {
    std::lock_guard lock(mu_);
    fn();
    cv_.notify_all();
  }

  IceServerUrl url_;
  std::mutex mu_;
  std::condition_variable cv_;
  TurnClient client_;
  std::shared_ptr<TurnConnection> connection_;
  int64_t now_ms_ = 1'000'000;
  std::vector<Answer> answers_;
  std::vector<std::pair<TransportAddress, std::string>> received_;
  int channel_data_in_ = 0;
  bool sent_channel_data_ = false;
  std::string failure_;
};

// coturn on the loopback of a fresh namespace: UDP and TCP on 3478, TLS on
// 5349 with a certificate from a test CA, relaying on 127.0.0.1.
class TurnCoturnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
  }

  void StartServer(std::vector<std::string> extra = {}) {
    ns_ = std::make_unique<testkit::Netns>(testkit::UniqueName("tct"));
    auto leaf = ca_.Issue("turn.test", {}, {"127.0.0.1"});
    std::vector<std::string> args = {
        "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1", "--listening-port=3478", "--tls-listening-port=5349",
        "--lt-cred-mech", "--user=hub:secret", "--realm=tavrel.test", "--no-dtls", "--allow-loopback-peers",
        "--min-port=49152", "--max-port=49300",
        "--cert=" + testkit::WritePem(dir_.path(), "turn.crt", leaf.cert_pem).string(),
        "--pkey=" + testkit::WritePem(dir_.path(), "turn.key", leaf.key_pem).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    turn_ = testing::StartCoturn(*ns_, dir_.path(), "127.0.0.1", args);
    // The network thread runs inside the namespace, so the sockets it
    // opens live there.
    network_ = std::thread([this] { ns_->Call([this] { io_.run(); }); });
  }

  void TearDown() override {
    work_.reset();
    io_.stop();
    if (network_.joinable()) network_.join();
    allocations_.clear();
  }

  Allocation& Allocate(const std::string& url, const std::string& extra_ca_pem) {
    allocations_.push_back(std::make_unique<Allocation>(io_, url, extra_ca_pem));
    return *allocations_.back();
  }

  std::string Log() { return turn_ ? turn_->Log() : ""; }

  testkit::TestCa ca_;
  testkit::TempDir dir_;
  std::unique_ptr<testkit::Netns> ns_;
  std::unique_ptr<testkit::Process> turn_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::thread network_;
  std::vector<std::unique_ptr<Allocation>> allocations_;
};

class TurnRelayTest : public TurnCoturnTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TurnRelayTest, RelaysBothWaysRefreshesAndReleases) {
  StartServer();
  // `a` speaks the transport under test, `b` plain UDP.
  Allocation& a = Allocate(GetParam(), ca_.CertPem());
  Allocation& b = Allocate("turn:127.0.0.1:3478", "");
  ASSERT_TRUE(a.WaitReady()) << a.Failure() << Log();
  ASSERT_TRUE(b.WaitReady()) << b.Failure() << Log();
  const TransportAddress ra = a.Relayed();
  const TransportAddress rb = b.Relayed();
  EXPECT_EQ(a.CountLocked(StunMethod::kAllocate, StunClass::kError, 401), 1);

  // Each permits the other, by IP alone or with the port (which also binds
  // a channel), then both send; `channel` says how the data should travel.
  auto exchange = [&](StunMethod method, bool channel, const std::string& text) {
    TransportAddress to_b = rb, to_a = ra;
    if (!channel) to_b.port = to_a.port = 0;
    a.Permit(to_b);
    b.Permit(to_a);
    ASSERT_TRUE(a.WaitSuccesses(method, 1)) << a.Failure() << Log();
    ASSERT_TRUE(b.WaitSuccesses(method, 1)) << b.Failure() << Log();
    EXPECT_EQ(a.SendTo(rb, text + " a>b"), channel);
    EXPECT_TRUE(b.WaitData(ra, text + " a>b")) << Log();
    EXPECT_EQ(b.SendTo(ra, text + " b>a"), channel);
    EXPECT_TRUE(a.WaitData(rb, text + " b>a")) << Log();
  };
  // Permissions alone: Send and Data indications.
  exchange(StunMethod::kCreatePermission, false, "indication");
  EXPECT_EQ(a.ChannelDataIn() + b.ChannelDataIn(), 0);
  // Bound channels: ChannelData both ways.
  exchange(StunMethod::kChannelBind, true, "channel");
  EXPECT_GE(a.ChannelDataIn(), 1);
  // Odd lengths exercise the stream padding of ChannelData.
  EXPECT_TRUE(b.SendTo(ra, "odd"));
  EXPECT_TRUE(a.WaitData(rb, "odd")) << Log();

  // Half the allocation's lifetime later the client refreshes it, and its
  // permission and channel with it; relaying carries on.
  a.Advance(600'000);
  ASSERT_TRUE(a.WaitSuccesses(StunMethod::kRefresh, 1)) << a.Failure() << Log();
  ASSERT_TRUE(a.WaitSuccesses(StunMethod::kCreatePermission, 2)) << a.Failure() << Log();
  ASSERT_TRUE(a.WaitSuccesses(StunMethod::kChannelBind, 2)) << a.Failure() << Log();
  EXPECT_TRUE(a.SendTo(rb, "after refresh"));
  EXPECT_TRUE(b.WaitData(ra, "after refresh")) << Log();

  // Closing releases the allocation: the server accepts a zero lifetime.
  a.Close();
  EXPECT_TRUE(a.WaitSuccesses(StunMethod::kRefresh, 2)) << Log();
}

INSTANTIATE_TEST_SUITE_P(Transports, TurnRelayTest,
                         ::testing::Values("turn:127.0.0.1:3478?transport=udp", "turn:127.0.0.1:3478?transport=tcp",
                                           "turns:127.0.0.1:5349"),
                         [](const auto& info) {
                           return std::string(info.index == 0 ? "Udp" : info.index == 1 ? "Tcp" : "Tls");
                         });

TEST_F(TurnCoturnTest, RetriesWithFreshNonceWhenStale) {
  // Nonces that live one second: a later request is refused as stale.
  StartServer({"--stale-nonce=1"});
  Allocation& a = Allocate("turn:127.0.0.1:3478?transport=tcp", "");
  ASSERT_TRUE(a.WaitReady()) << a.Failure() << Log();
  // Keep refreshing until the server has called the nonce stale once; each
  // refresh must still succeed, on the first try or after the retry.
  int refreshes = 0;
  bool stale_seen = testkit::WaitUntil([&] {
    a.Advance(600'000);
    if (!a.WaitSuccesses(StunMethod::kRefresh, ++refreshes)) return true;  // ends the loop; asserted below
    return a.CountLocked(StunMethod::kRefresh, StunClass::kError, 438) > 0;
  });
  EXPECT_TRUE(stale_seen);
  EXPECT_EQ(a.CountLocked(StunMethod::kRefresh, StunClass::kSuccess, 0), refreshes) << a.Failure() << Log();
  EXPECT_TRUE(a.Failure().empty()) << a.Failure();
}

TEST_F(TurnCoturnTest, RefusesServerOutsideTrustedCas) {
  StartServer();
  Allocation& untrusted = Allocate("turns:127.0.0.1:5349", "");
  untrusted.Wait([] { return false; });  // until it fails
  EXPECT_NE(untrusted.Failure().find("TLS"), std::string::npos) << untrusted.Failure();
  Allocation& broken = Allocate("turns:127.0.0.1:5349", "not a certificate");
  broken.Wait([] { return false; });  // until it fails
  EXPECT_NE(broken.Failure().find("trust anchors"), std::string::npos) << broken.Failure();
}

// The whole transport through a stream relay: aiortc offers, the hub's
// media port is closed to it, so only the hub's relay candidate (TCP or
// TLS to coturn) can connect them.
class TurnRelayPeerTest : public ::testing::TestWithParam<const char*> {};

TEST_P(TurnRelayPeerTest, AiortcConnectsThroughHubRelay) {
  if (!testkit::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
  testkit::TempDir dir;
  testkit::TestCa ca;
  testing::TwoHosts hosts;
  auto leaf = ca.Issue("turn.test", {}, {"127.0.0.1"});
  auto turn = testing::StartCoturn(
      hosts.hub, dir.path(), "127.0.0.1",
      {"--listening-ip=127.0.0.1", "--relay-ip=" + std::string(testing::TwoHosts::kHubAddress),
       "--listening-port=3478", "--tls-listening-port=5349", "--lt-cred-mech", "--user=hub:secret",
       "--realm=tavrel.test", "--no-dtls", "--min-port=49152", "--max-port=49300",
       "--cert=" + testkit::WritePem(dir.path(), "turn.crt", leaf.cert_pem).string(),
       "--pkey=" + testkit::WritePem(dir.path(), "turn.key", leaf.key_pem).string()});
  std::ofstream(dir / "block.nft") << "table inet tavrel_block {\n chain in {\n"
                                   << "  type filter hook input priority 0;\n"
                                   << "  iifname != \"lo\" th dport " << hosts.port->port() << " drop\n }\n}\n";
  hosts.hub.Exec("nft -f " + (dir / "block.nft").string());

  testing::AiortcOfferer peer(hosts.viewer, dir.path());
  std::string offer_text = peer.Offer();
  ASSERT_FALSE(offer_text.empty()) << "aiortc wrote no offer";
  SdpSession offer = ParseOffer(offer_text);
  TransportOptions options;
  options.ice_servers.push_back({{GetParam()}, "hub", "secret"});
  options.turns_extra_ca_pem = ca.CertPem();
  auto hub = std::make_shared<testing::RecordingListener>();
  auto transport = WebRtcTransport::Open(*hosts.port, offer, options, hub);
  ASSERT_TRUE(hub->WaitForGathering()) << turn->Log();
  peer.Answer(testing::DataChannelAnswer(offer, *transport));

  EXPECT_TRUE(hub->WaitForState(TransportState::kConnected)) << peer.Log() << turn->Log();
  EXPECT_TRUE(transport->SelectedPath().starts_with("relay/")) << transport->SelectedPath();
  EXPECT_TRUE(hub->WaitForSctp()) << peer.Log();
  transport->Close();
}

INSTANTIATE_TEST_SUITE_P(Streams, TurnRelayPeerTest,
                         ::testing::Values("turn:127.0.0.1:3478?transport=tcp", "turns:127.0.0.1:5349"),
                         [](const auto& info) { return std::string(info.index == 0 ? "Tcp" : "Tls"); });

}  // namespace
}  // namespace tavrel::webrtc
