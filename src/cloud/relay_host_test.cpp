#include "cloud/relay_host.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "base/json.h"
#include "cloud/identity.h"
#include "testkit/fake_cloud.h"
#include "testkit/tempdir.h"

namespace tavrel::cloud {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 10s;  // hang guard only

// Remote sessions that answer every offer, record what they were told, and
// can hold offers open to stand for slow session openings.
class RecordingSessions : public RemoteSessions {
 public:
  void Offer(const RelayRecord& offer, const RelaySend& send, std::stop_token connection) override {
    {
      std::unique_lock lock(mu);
      offers.push_back(offer.session);
      // Running after CloseAll is harmless when the offer sees its
      // connection ended and opens nothing; opening for it is the fault.
      if (!closes.empty() && !connection.stop_requested()) late_offers.push_back(offer.session);
      ++running;
      changed.notify_all();
      changed.wait_for(lock, kWait, [&] { return !held; });
      --running;
      if (connection.stop_requested()) {
        ended_offers.push_back(offer.session);
        return;  // the connection is gone: nothing may be opened for it
      }
    }
    RelayRecord answer;
    answer.type = "answer";
    answer.session = offer.session;
    answer.sdp = "v=0 answer";
    send(answer);
  }
  void Bye(const std::string& session) override {
    if (session == "boom") throw Error("sessions: bye failed at /secret/path");
    std::lock_guard lock(mu);
    byes.push_back(session);
  }
  void CloseAll(std::string_view reason) override {
    std::lock_guard lock(mu);
    closes.emplace_back(reason);
    changed.notify_all();
  }
  std::vector<std::string> Closes() {
    std::lock_guard lock(mu);
    return closes;
  }
  void Hold() {
    std::lock_guard lock(mu);
    held = true;
  }
  void Release() {
    std::lock_guard lock(mu);
    held = false;
    changed.notify_all();
  }
  bool WaitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kWait, done);
  }

  std::mutex mu;
  std::condition_variable changed;
  bool held = false;
  int running = 0;
  std::vector<std::string> offers;
  std::vector<std::string> late_offers;   // began after a CloseAll, their connection still live
  std::vector<std::string> ended_offers;  // saw their connection end
  std::vector<std::string> byes;
  std::vector<std::string> closes;
};

class RelayTest : public ::testing::Test {
 protected:
  RelayTest() {
    fake_.SetWorkerKey(identity_->PublicKey());
    ca_file_ = testkit::WritePem(dir_.path(), "ca.pem", ca_.CertPem()).string();
    cloud_ = std::make_shared<Cloud>(fake_.BaseUrl(), identity_, CloudOptions{false, ca_file_});
    timings_.ping = 1h;
    timings_.presence = 50ms;
    hooks_.sessions = &sessions_;
    hooks_.local = [this] {
      std::lock_guard lock(mu_);
      return local_;
    };
    hooks_.woken = [this] {
      std::lock_guard lock(mu_);
      return wake_.get_token();
    };
  }
  ~RelayTest() override {
    sessions_.Release();
    Stop();
  }

  void Start() {
    host_ = std::make_unique<RelayHost>(cloud_, "acct_owner", hooks_, clock_, timings_);
    runner_ = std::jthread([this](std::stop_token st) { host_->Run(st); });
  }
  void Stop() {
    if (runner_.joinable()) {
      runner_.request_stop();
      runner_.join();
    }
  }
  void Wake() {
    std::lock_guard lock(mu_);
    wake_.request_stop();
    wake_ = std::stop_source();
  }
  json::Json Next() {
    auto text = fake_.NextFromHost(kWait);
    if (!text) {
      ADD_FAILURE() << "no message from the hub";
      return {};
    }
    EXPECT_EQ(text->back(), '\n');
    return json::Parse(*text);
  }
  json::Json Ask(const std::string& request) {
    fake_.SendToHost(request);
    return Next();
  }
  static std::string OfferFor(const std::string& session) {
    return R"({"type":"offer","session":")" + session + R"(","sdp":"v=0 offer","tracks":[{"mid":"0","did":"1"}]})";
  }
  static constexpr const char* kListCameras = R"({"type":"rpc","id":"r","method":"cameras.list","viewer":{"device_id":"d","name":"n","account_id":"acct_owner"}})";

  testkit::TempDir dir_;
  testkit::TestCa ca_;
  testkit::FakeCloud fake_{&ca_};
  std::string ca_file_;
  std::shared_ptr<const Identity> identity_ = Identity::FromSeed(base::Bytes(32, 4));
  std::shared_ptr<Cloud> cloud_;
  base::FakeClock clock_{base::SystemClock().NowMs()};  // signed handshakes carry its time
  RelayTimings timings_;
  RelayHooks hooks_;
  RecordingSessions sessions_;
  std::mutex mu_;
  std::vector<Endpoint> local_ = {{"192.168.1.5", 8444}};
  std::stop_source wake_;
  std::unique_ptr<RelayHost> host_;
  std::jthread runner_;
};

TEST_F(RelayTest, SignedHandshakeHelloAndPresenceOnChangeOnly) {
  Start();
  ASSERT_TRUE(fake_.WaitForHandshakes(1, kWait));
  auto handshake = fake_.Requests().back();
  EXPECT_EQ(handshake.target, "/v1/realtime/host");
  EXPECT_TRUE(handshake.auth_ok);

  fake_.SendToHost(R"({"type":"hello"})");
  auto presence = Next();
  EXPECT_EQ(presence, json::Parse(R"({"type":"presence","local":[{"ip":"192.168.1.5","port":8444}],"version":"0.3.2"})"));
  EXPECT_TRUE(host_->Connected());
  fake_.SendToHost(R"({"type":"hello"})");  // no second presence task
  EXPECT_FALSE(fake_.NextFromHost(300ms));  // unchanged addresses are not sent again

  {
    std::lock_guard lock(mu_);
    local_.push_back({"10.0.0.2", 8444});
  }
  EXPECT_EQ(Next()["local"].size(), 2u);
  {
    std::lock_guard lock(mu_);
    local_[1].port = 9000;
  }
  EXPECT_EQ(Next()["local"][1]["port"], 9000);
}

TEST_F(RelayTest, CameraListAnswersByViewer) {
  hooks_.cameras = [] {
    return std::vector<RelayCamera>{{"1", "Door", "m1", true}, {"rtsp:yard", "Yard", "onvif", false}};
  };
  std::mutex asked_mu;
  std::vector<std::string> asked;
  hooks_.cameras_for = [&](const std::string& account) -> std::optional<std::vector<RelayCamera>> {
    std::lock_guard lock(asked_mu);
    asked.push_back(account);
    if (account == "acct_viewer") return std::vector<RelayCamera>{{"1", "Door", "m1", true}};
    return std::nullopt;  // no viewer: the contract's answer for a stranger
  };
  Start();
  ASSERT_TRUE(fake_.WaitForHandshakes(1, kWait));
  auto ids = [](const json::Json& reply) {
    std::vector<std::string> out;
    for (const auto& c : reply["result"]) out.push_back(c["did"]);
    return out;
  };
  auto owner = Ask(R"({"type":"rpc","id":"r1","method":"cameras.list","viewer":{"device_id":"d","name":"n","account_id":"acct_owner"}})");
  EXPECT_EQ(owner["type"], "rpc_result");
  EXPECT_EQ(owner["id"], "r1");
  EXPECT_EQ(ids(owner), (std::vector<std::string>{"1", "rtsp:yard"}));
  EXPECT_EQ(owner["result"][0], json::Parse(R"({"did":"1","name":"Door","model":"m1","online":true})"));
  auto viewer = Ask(R"({"type":"rpc","id":"r2","method":"cameras.list","viewer":{"device_id":"d","name":"n","account_id":"acct_viewer"}})");
  EXPECT_EQ(ids(viewer), std::vector<std::string>{"1"});
  auto stranger = Ask(R"({"type":"rpc","id":"r3","method":"cameras.list","viewer":{"device_id":"d","name":"n","account_id":"acct_stranger"}})");
  EXPECT_TRUE(stranger["result"].is_array());
  EXPECT_EQ(ids(stranger).size(), 0u);
  EXPECT_EQ(ids(Ask(R"({"type":"rpc","id":"r4","method":"cameras.list"})")).size(), 0u);
  std::lock_guard lock(asked_mu);
  EXPECT_EQ(asked, (std::vector<std::string>{"acct_viewer", "acct_stranger"}));  // never about the owner
  auto unknown = Ask(R"({"type":"rpc","id":"r5","method":"cameras.delete","params":[1,2]})");
  EXPECT_EQ(unknown["error"], json::Parse(R"({"code":"unknown_method","message":"unknown method cameras.delete"})"));
  EXPECT_FALSE(unknown.contains("result"));
}

TEST_F(RelayTest, CameraListFailures) {
  bool signed_in = false;
  hooks_.cameras = [&]() -> std::vector<RelayCamera> {
    if (!signed_in) throw Wrap("mihome", Error(live::kErrNotLoggedIn));
    throw Error("xiaomi: 10.0.0.7 refused with secret token abc");
  };
  Start();
  ASSERT_TRUE(fake_.WaitForHandshakes(1, kWait));
  const std::string ask = R"({"type":"rpc","id":"r","method":"cameras.list","viewer":{"device_id":"","name":"","account_id":"acct_owner"}})";
  EXPECT_EQ(Ask(ask)["error"]["code"], "xiaomi_not_signed_in");
  signed_in = true;
  auto other = Ask(ask);
  EXPECT_EQ(other["error"], json::Parse(R"({"code":"unavailable","message":"the camera list cannot be read right now"})"));
}

TEST_F(RelayTest, RelayedMessages) {
  std::vector<RelayMessage> taken;
  hooks_.relay = [&](const RelayMessage& m) {
    if (m.msg == "refuse") throw AccessError("forbidden", "not yours");
    if (m.msg == "break") throw Error("db: locked at /secret/path");
    taken.push_back(m);
  };
  Start();
  ASSERT_TRUE(fake_.WaitForHandshakes(1, kWait));
  auto ok = Ask(R"({"type":"relay","id":"m1","account_id":"a","device_id":"d","msg":"hi","sig":"s"})");
  EXPECT_EQ(ok, json::Parse(R"({"type":"relay_result","id":"m1","ok":true})"));
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].sig, "s");
  EXPECT_EQ(Ask(R"({"type":"relay","id":"m2","msg":"refuse"})")["error"],
            json::Parse(R"({"code":"forbidden","message":"not yours"})"));
  EXPECT_EQ(Ask(R"({"type":"relay","id":"m3","msg":"break"})")["error"],
            json::Parse(R"({"code":"invalid_request","message":"the message was not taken"})"));
  // Ids past 128 bytes get no reply; the next message is answered.
  fake_.SendToHost(R"({"type":"relay","id":")" + std::string(129, 'x') + R"(","msg":"hi"})");
  auto exact = Ask(R"({"type":"relay","id":")" + std::string(128, 'y') + R"(","msg":"hi"})");
  EXPECT_EQ(exact["id"], std::string(128, 'y'));
}

TEST_F(RelayTest, NoRelayHookMeansNotFound) {
  Start();
  ASSERT_TRUE(fake_.WaitForHandshakes(1, kWait));
  EXPECT_EQ(Ask(R"({"type":"relay","id":"m","msg":"x"})")["error"],
            json::Parse(R"({"code":"not_found","message":"this mini PC takes no relayed messages"})"));
}

TEST_F(RelayTest, GrantsOffersAndByes) {
  std::mutex mu;
  std::vector<std::string> grants;
  hooks_.grants = [&](std::string_view kind, std::string_view share, std::string_view blob) {
    std::lock_guard lock(mu);
    grants.push_back(std::string(kind) + "/" + std::string(share) + "/" + std::string(blob));
  };
  Start();
  ASSERT_TRUE(fake_.WaitForHandshakes(1, kWait));
  fake_.SendToHost(R"({"type":"grant","share_id":"s1","blob":"b1"})");
  fake_.SendToHost(R"({"type":"revoke","share_id":"s1","blob":"b2"})");
  fake_.SendToHost(R"({"type":"bye","session":"sess9"})");
  fake_.SendToHost(R"({"type":"surprise"})");
  auto answer = Ask(R"({"type":"offer","session":"sess1","sdp":"v=0 offer","tracks":[{"mid":"0","did":"1"}]})");
  EXPECT_EQ(answer, json::Parse(R"({"type":"answer","session":"sess1","sdp":"v=0 answer"})"));
  std::lock_guard lock(mu);
  EXPECT_EQ(grants, (std::vector<std::string>{"grant/s1/b1", "revoke/s1/b2"}));
  std::lock_guard lock2(sessions_.mu);
  EXPECT_EQ(sessions_.byes, std::vector<std::string>{"sess9"});
}

TEST_F(RelayTest, BackoffScheduleAndReset) {
  fake_.RefuseHandshake(503);
  Start();
  const int64_t expected[] = {1, 2, 4, 8, 16, 30, 30};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(clock_.WaitForSleepCall(i + 1), base::Millis(expected[i] * 1000)) << i;
    EXPECT_FALSE(host_->Connected());
    if (i == 6) fake_.RefuseHandshake(0);
    clock_.Advance(base::Millis(expected[i] * 1000));
  }
  // A link that stayed up past a minute starts the schedule afresh.
  ASSERT_TRUE(fake_.WaitForHandshakes(1, kWait));
  clock_.Advance(61s);
  fake_.DropHost();
  EXPECT_EQ(clock_.WaitForSleepCall(8), 1s);
  EXPECT_EQ(sessions_.Closes().back(), "cloud_lost");
}

TEST_F(RelayTest, WakeReconnectsAtOnce) {
  fake_.RefuseHandshake(503);
  Start();
  EXPECT_EQ(clock_.WaitForSleepCall(1), 1s);
  clock_.Advance(1s);
  EXPECT_EQ(clock_.WaitForSleepCall(2), 2s);
  fake_.RefuseHandshake(0);
  Wake();  // during the back-off wait: no need to advance the clock
  ASSERT_TRUE(fake_.WaitForHandshakes(1, kWait));
  Wake();  // while connected: the link is closed and rebuilt at once
  ASSERT_TRUE(fake_.WaitForHandshakes(2, kWait));
  fake_.RefuseHandshake(503);
  fake_.DropHost();
  EXPECT_EQ(clock_.WaitForSleepCall(3), 1s);  // the wake restarted the schedule
}

TEST_F(RelayTest, BrokenOrSilentLinksAreDropped) {
  timings_.silence = 300ms;
  Start();
  ASSERT_TRUE(fake_.WaitForHandshakes(1, kWait));
  // Silent for longer than the deadline: dropped, then rebuilt after 1 s.
  EXPECT_EQ(clock_.WaitForSleepCall(1), 1s);
  clock_.Advance(1s);
  ASSERT_TRUE(fake_.WaitForHandshakes(2, kWait));
  fake_.SendToHost("{not json");
  EXPECT_EQ(clock_.WaitForSleepCall(2), 2s);
  clock_.Advance(2s);
  ASSERT_TRUE(fake_.WaitForHandshakes(3, kWait));
  fake_.SendToHost(R"({"type":"hello","pad":")" + std::string(1 << 20, 'x') + "\"}");
  EXPECT_EQ(clock_.WaitForSleepCall(3), 4s);
  for (const auto& reason : sessions_.Closes()) EXPECT_EQ(reason, "cloud_lost");
}

TEST_F(RelayTest, StopClosesSessionsWithShutdown) {
  Start();
  ASSERT_TRUE(fake_.WaitForHandshakes(1, kWait));
  Stop();
  EXPECT_FALSE(host_->Connected());
  EXPECT_EQ(sessions_.Closes(), std::vector<std::string>{"shutdown"});
}

TEST_F(RelayTest, StoppedBeforeItBeginsReturnsAtOnce) {
  // A stop that lands before the connection starts must not let the
  // connection run on with its timers (the run would wait for them).
  timings_.silence = 1h;
  RelayHost host(cloud_, "acct_owner", hooks_, clock_, timings_);
  std::stop_source stop;
  stop.request_stop();
  host.Run(stop.get_token());
  EXPECT_FALSE(host.Connected());
  EXPECT_EQ(sessions_.Closes(), std::vector<std::string>{"shutdown"});
}

TEST_F(RelayTest, StopDuringEveryStageOfAConnectionReturns) {
  timings_.silence = 1h;
  // Stop at growing delays so the request lands in resolve, connect, TLS,
  // handshake or the read loop; each run must end without waiting for a
  // timer.
  for (int delay_us : {0, 50, 200, 500, 1000, 3000, 10000, 30000}) {
    RelayHost host(cloud_, "acct_owner", hooks_, clock_, timings_);
    std::jthread runner([&](std::stop_token st) { host.Run(st); });
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    runner.request_stop();
    runner.join();
    EXPECT_FALSE(host.Connected());
  }
}

TEST_F(RelayTest, PingsKeepTheLinkAlive) {
  timings_.ping = 20ms;
  Start();
  ASSERT_TRUE(fake_.WaitForHandshakes(1, kWait));
  EXPECT_EQ(Next(), json::Parse(R"({"type":"ping"})"));
}

TEST_F(RelayTest, SlowOffersHoldNoRequests) {
  hooks_.cameras = [] { return std::vector<RelayCamera>{{"1", "Door", "m1", true}}; };
  Start();
  ASSERT_TRUE(fake_.WaitForHandshakes(1, kWait));
  sessions_.Hold();
  for (int i = 0; i < 8; ++i) fake_.SendToHost(OfferFor("slow" + std::to_string(i)));
  ASSERT_TRUE(sessions_.WaitFor([&] { return sessions_.running > 0; }));
  // Every offer is stuck opening; requests still get their answers.
  auto listed = Ask(kListCameras);
  EXPECT_EQ(listed["type"], "rpc_result");
  EXPECT_EQ(listed["result"].size(), 1u);
  EXPECT_EQ(Ask(R"({"type":"relay","id":"m","msg":"x"})")["type"], "relay_result");
  sessions_.Release();
  std::set<std::string> answered;
  for (int i = 0; i < 8; ++i) answered.insert(Next()["session"].get<std::string>());
  EXPECT_EQ(answered.size(), 8u);
}

TEST_F(RelayTest, OffersPastThirtyTwoQueuedAreBusy) {
  Start();
  ASSERT_TRUE(fake_.WaitForHandshakes(1, kWait));
  sessions_.Hold();
  for (int i = 0; i < 32; ++i) fake_.SendToHost(OfferFor("s" + std::to_string(i)));
  fake_.SendToHost(OfferFor("s32"));
  EXPECT_EQ(Next(), json::Parse(R"({"type":"error","session":"s32","code":"busy","message":"too many sessions, or session id reused"})"));
  sessions_.Release();
  std::set<std::string> answered;
  for (int i = 0; i < 32; ++i) {
    auto answer = Next();
    EXPECT_EQ(answer["type"], "answer");
    answered.insert(answer["session"].get<std::string>());
  }
  EXPECT_EQ(answered.size(), 32u);
  EXPECT_FALSE(answered.contains("s32"));
  // The lane has room again once the queued offers are done.
  EXPECT_EQ(Ask(OfferFor("s33"))["type"], "answer");
}

TEST_F(RelayTest, RequestsPastTheirBoundAreBusy) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  hooks_.cameras = [opened] {
    opened.wait_for(kWait);
    return std::vector<RelayCamera>{};
  };
  Start();
  ASSERT_TRUE(fake_.WaitForHandshakes(1, kWait));
  // 16 requests wait for the camera list; the next of each kind is turned away.
  for (int i = 0; i < 16; ++i) fake_.SendToHost(kListCameras);
  EXPECT_EQ(Ask(R"({"type":"rpc","id":"r17","method":"cameras.list"})"),
            json::Parse(R"({"type":"rpc_result","id":"r17","error":{"code":"busy","message":"too many requests at once"}})"));
  EXPECT_EQ(Ask(R"({"type":"relay","id":"m17","msg":"x"})")["error"]["code"], "busy");
  gate.set_value();
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(Next()["result"].is_array());
}

TEST_F(RelayTest, OffersQueuedBeforeTheLinkIsLostNeverRun) {
  Start();
  ASSERT_TRUE(fake_.WaitForHandshakes(1, kWait));
  sessions_.Hold();
  for (int i = 0; i < 12; ++i) fake_.SendToHost(OfferFor("q" + std::to_string(i)));
  ASSERT_TRUE(sessions_.WaitFor([&] { return sessions_.running > 0; }));
  fake_.DropHost();
  ASSERT_TRUE(sessions_.WaitFor([&] { return !sessions_.closes.empty(); }));
  sessions_.Release();
  Stop();
  host_.reset();  // waits for every queued task
  std::lock_guard lock(sessions_.mu);
  EXPECT_EQ(sessions_.closes.front(), "cloud_lost");
  EXPECT_LT(sessions_.offers.size(), 12u);  // the queued ones were skipped
  EXPECT_TRUE(sessions_.late_offers.empty()) << sessions_.late_offers.front();
  // Those already opening learn that their connection ended.
  EXPECT_EQ(sessions_.ended_offers.size(), sessions_.offers.size());
}

TEST_F(RelayTest, FailingHooksKeepTheLink) {
  std::atomic<int> grants = 0;
  hooks_.grants = [&](std::string_view, std::string_view, std::string_view) {
    ++grants;
    throw Error("sharing: grant refused, blob secret");
  };
  Start();
  ASSERT_TRUE(fake_.WaitForHandshakes(1, kWait));
  // A cloud redelivering a grant the hook refuses must not make the link flap.
  for (int i = 0; i < 3; ++i) fake_.SendToHost(R"({"type":"grant","share_id":"s1","blob":"b1"})");
  fake_.SendToHost(R"({"type":"bye","session":"boom"})");
  fake_.SendToHost(R"({"type":"bye","session":"fine"})");
  EXPECT_EQ(Ask(R"({"type":"rpc","id":"r","method":"none"})")["type"], "rpc_result");
  EXPECT_EQ(grants, 3);
  EXPECT_EQ(fake_.Handshakes(), 1);
  EXPECT_TRUE(host_->Connected());
  std::lock_guard lock(sessions_.mu);
  EXPECT_EQ(sessions_.byes, std::vector<std::string>{"fine"});
}

TEST_F(RelayTest, FailingAddressHookSkipsOnePresence) {
  bool failing = true;
  hooks_.local = [&]() -> std::vector<Endpoint> {
    std::lock_guard lock(mu_);
    if (failing) throw Error("lan: interfaces unreadable");
    return local_;
  };
  Start();
  ASSERT_TRUE(fake_.WaitForHandshakes(1, kWait));
  fake_.SendToHost(R"({"type":"hello"})");
  EXPECT_FALSE(fake_.NextFromHost(200ms));
  {
    std::lock_guard lock(mu_);
    failing = false;
  }
  EXPECT_EQ(Next()["type"], "presence");
  EXPECT_EQ(fake_.Handshakes(), 1);
}

TEST_F(RelayTest, ConnectionSetupFailuresAreRetried) {
  // A CA file that cannot be loaded fails every connection before it is
  // made; the link backs off and tries again rather than ending the process.
  cloud_ = std::make_shared<Cloud>(fake_.BaseUrl(), identity_, CloudOptions{false, (dir_ / "missing.pem").string()});
  Start();
  EXPECT_EQ(clock_.WaitForSleepCall(1), 1s);
  clock_.Advance(1s);
  EXPECT_EQ(clock_.WaitForSleepCall(2), 2s);
  EXPECT_FALSE(host_->Connected());
}

TEST(RelayBackoff, Schedule) {
  const int64_t want[] = {1, 2, 4, 8, 16, 30, 30, 30};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(RelayBackoff(i), base::Millis(want[i] * 1000));
}

TEST(RelayRecord, ParseAndDump) {
  auto r = ParseRelayRecord(R"({"type":"offer","session":"s","restart":true,"tracks":[{"mid":"0","did":"1","quality":"sd"}],
      "viewer":{"device_id":"d","name":"n","account_id":"a"},"params":{"x":1},"unknown":5})");
  EXPECT_TRUE(r.restart);
  ASSERT_EQ(r.tracks.size(), 1u);
  EXPECT_EQ(r.tracks[0].quality, "sd");
  EXPECT_EQ(r.viewer->account_id, "a");
  RelayRecord out;
  out.type = "bye";
  out.session = "s";
  EXPECT_EQ(DumpRelayRecord(out), R"({"session":"s","type":"bye"})");
  // Every field survives a round trip under its own key.
  const std::string full =
      R"({"account_id":"a","blob":"b","camera":"c","code":"e","device_id":"d","id":"i","message":"m","method":"x",)"
      R"("msg":"g","params":{"p":1},"quality":"hd","restart":true,"sdp":"v=0","session":"s","share_id":"h",)"
      R"("sig":"k","slots":[1],"tracks":[{"audio_mid":"2","did":"1","mid":"0","quality":"sd"}],"type":"offer",)"
      R"("viewer":{"account_id":"a","device_id":"d","name":"n"},"viewer_sig":"vs"})";
  EXPECT_EQ(DumpRelayRecord(ParseRelayRecord(full)), full);
  for (const char* bad : {"[]", R"({"type":5})", R"({"type":"offer","tracks":{}})", R"({"restart":"yes"})",
                          R"({"viewer":[]})", R"({"tracks":[1]})", "", "{"}) {
    EXPECT_THROW(ParseRelayRecord(bad), json::DecodeError) << bad;
  }
}

TEST(RelayRecord, NestingBombsAreRefused) {
  // About 200 KB, well under the message limit: copying such a tree would
  // overflow the stack.
  const std::string bomb = std::string(100'000, '[') + std::string(100'000, ']');
  for (const char* member : {"params", "slots"}) {
    EXPECT_THROW(ParseRelayRecord(R"({"type":"rpc",")" + std::string(member) + R"(":)" + bomb + "}"),
                 json::DecodeError)
        << member;
  }
}

}  // namespace
}  // namespace tavrel::cloud
