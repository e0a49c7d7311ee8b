#include "provider/mihome/miss/client.h"

#include <gtest/gtest.h>

#include <future>

#include "provider/mihome/miss/errors.h"
#include "provider/mihome/miss/fake_conn_testing.h"
#include "testkit/error_text.h"
#include "testkit/netns.h"

namespace tavrel::provider::mihome::miss::testing {
namespace {

using namespace std::chrono_literals;
using testkit::WaitUntil;

constexpr auto kLimit = 10s;

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

class ClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> LoginWith(Command reply) {
    cam_->Push(std::move(reply));
    return Client::Login(std::make_unique<FakeConn>(cam_), cam_->url, clock_);
  }
  std::shared_ptr<Client> LoggedIn() { return LoginWith({256, Text(R"({"result":"success"})")}); }

  // Runs an exchange on its own thread.
  std::future<ExchangeResult> ExchangeAsync(std::shared_ptr<Client> c, std::stop_token stop = {}) {
    return std::async(std::launch::async, [c, stop] { return c->Exchange(stop, 262, {}, 263, 2s); });
  }
  // Waits until the hub sent `n` commands after the login.
  void WaitSent(size_t n) {
    ASSERT_TRUE(WaitUntil([&] { return cam_->Written().size() == n + 1; }, kLimit));
  }

  base::FakeClock clock_;
  std::shared_ptr<FakeCamera> cam_ = std::make_shared<FakeCamera>(clock_);
};

TEST_F(ClientTest, LoginAcceptsASuccessBodyUnderAnyIdAndRefusesTheRest) {
  struct Case {
    uint32_t id;
    std::string body, error;
  };
  for (const Case& c : std::vector<Case>{
           {256, R"({"result":"success"})", ""},
           {0x4242, R"({"code":0,"result":"success","x":1})", ""},
           {256, R"({"result":"fail"})", R"(miss: auth: "{\"result\":\"fail\"}")"},
           {256, "", R"(miss: auth: "")"},
           {256, R"({"result": "success"})", R"(miss: auth: "{\"result\": \"success\"}")"},
           {256, std::string(5000, 'x'), "miss: auth: \"" + std::string(200, 'x') + "\""},
           {256, std::string("\x01\"\xff", 3), R"(miss: auth: "\x01\"\xff")"},
       }) {
    SCOPED_TRACE(c.body.substr(0, 40));
    cam_ = std::make_shared<FakeCamera>(clock_);
    std::shared_ptr<Client> client;
    const std::string error = testkit::ErrorText([&] { client = LoginWith({c.id, Text(c.body)}); });
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(cam_->closes > 0, !c.error.empty());
    ASSERT_FALSE(cam_->Written().empty());
    EXPECT_EQ(cam_->Written()[0].id, 256u);
    // The login's deadline is cleared once logged in.
    if (c.error.empty()) {
      EXPECT_EQ(cam_->deadline_ms, 0);
    }
  }
}

TEST_F(ClientTest, BadKeysFailBeforeAnyTraffic) {
  // Loopback, should a fault ever let it dial.
  const std::string url = "xiaomi://127.0.0.1:9?vendor=cs2&client_public=aa&client_private=" + std::string(64, '1') +
                          "&sign=s&device_public=";
  EXPECT_EQ(testkit::ErrorText([&] { Client::New(url + "zz"); }).rfind("crypto: ", 0), 0u);
  EXPECT_EQ(testkit::ErrorText([&] { Client::New(url + std::string(66, 'a')); }).rfind("crypto: ", 0), 0u);
}

TEST_F(ClientTest, ASilentCameraEndsTheLoginAfterTenSecondsAndTheTransportIsClosed) {
  auto login = std::async(std::launch::async, [&] {
    return testkit::ErrorText([&] { Client::Login(std::make_unique<FakeConn>(cam_), cam_->url, clock_); });
  });
  ASSERT_TRUE(WaitUntil([&] { return !cam_->Written().empty(); }, kLimit));
  clock_.Advance(9'999ms);
  EXPECT_EQ(login.wait_for(50ms), std::future_status::timeout);
  clock_.Advance(1ms);
  ASSERT_EQ(login.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(login.get(), "miss: auth: fake: i/o timeout");
  EXPECT_GE(cam_->closes, 1);
}

TEST_F(ClientTest, AStopDuringTheLoginClosesTheTransport) {
  std::stop_source stop;
  auto login = std::async(std::launch::async, [&] {
    return testkit::ErrorText(
        [&] { Client::Login(std::make_unique<FakeConn>(cam_), cam_->url, clock_, stop.get_token()); });
  });
  ASSERT_TRUE(WaitUntil([&] { return !cam_->Written().empty(); }, kLimit));
  stop.request_stop();
  ASSERT_EQ(login.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(login.get(), "miss: dial stopped");
  EXPECT_GE(cam_->closes, 1);
}

TEST_F(ClientTest, ExchangeReturnsTheExpectedReplyAndTheOthersInOrder) {
  auto client = LoggedIn();
  auto result = ExchangeAsync(client);
  WaitSent(1);
  cam_->Reply(0x300, Text("a"));
  cam_->Push({77, Text("plain")});         // not encrypted: passes as it came
  cam_->Push({kEncrypted, Bytes(11, 1)});  // too short to decrypt: skipped
  cam_->Reply(263, Text("0"), kEncryptedSwapped);
  const auto r = result.get();
  ASSERT_TRUE(r.reply);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.reply->cmd, 263u);
  EXPECT_EQ(r.reply->at_ms, clock_.NowMs());
  ASSERT_EQ(r.others.size(), 2u);
  EXPECT_EQ(r.others[0].String(), "0x300 \"a\"");
  EXPECT_EQ(r.others[1].String(), "0x4d \"plain\"");
  EXPECT_EQ(cam_->Written()[1].id, 262u);
}

TEST_F(ClientTest, ATimeOutReturnsTheOthersWithoutError) {
  auto client = LoggedIn();
  auto result = ExchangeAsync(client);
  WaitSent(1);
  cam_->Reply(0x301, Text("x"));
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(cam_->mu);
        return cam_->commands.empty();
      },
      kLimit));
  std::this_thread::sleep_for(20ms);  // the reply task offers what it read
  clock_.WaitForSleepers(1);          // the exchange's timer
  clock_.Advance(1999ms);
  EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
  clock_.Advance(1ms);
  const auto r = result.get();
  EXPECT_FALSE(r.reply);
  EXPECT_FALSE(r.error);
  ASSERT_EQ(r.others.size(), 1u);
  EXPECT_EQ(r.others[0].cmd, 0x301u);
}

TEST_F(ClientTest, AShortRecordEndsTheReplyTaskWhileMediaFlows) {
  auto client = LoggedIn();
  auto first = ExchangeAsync(client);
  WaitSent(1);
  {
    std::lock_guard lock(cam_->mu);
    cam_->short_record = true;
    cam_->cv.notify_all();
  }
  const auto r = first.get();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(testkit::ErrorText([&] { std::rethrow_exception(r.error); }), "miss: camera session closed");
  const auto later = client->Exchange({}, 274, {}, 275, 2s);
  EXPECT_EQ(testkit::ErrorText([&] { std::rethrow_exception(later.error); }), "miss: camera session closed");
  cam_->Media(4, 1, 0, 5, Bytes{0, 0, 0, 1, 0x67});
  EXPECT_EQ(client->ReadPacket().sequence, 1u);
}

TEST_F(ClientTest, ExchangeEndsOnStopAndOnASendError) {
  auto client = LoggedIn();
  std::stop_source stop;
  auto result = ExchangeAsync(client, stop.get_token());
  WaitSent(1);
  stop.request_stop();
  EXPECT_EQ(testkit::ErrorText([&] { std::rethrow_exception(result.get().error); }), "miss: stopped");
  {
    std::lock_guard lock(cam_->mu);
    cam_->fail_writes = true;
  }
  const auto failed = client->Exchange({}, 262, {}, 263, 2s);
  EXPECT_EQ(testkit::ErrorText([&] { std::rethrow_exception(failed.error); }), "fake: write failed");
}

TEST_F(ClientTest, MotorOperationsOutsideOneToFourFailAtOnce) {
  auto client = LoggedIn();
  for (int op : {0, 5, -1}) {
    EXPECT_EQ(testkit::ErrorText([&] { client->MotorStep({}, op, 1s); }),
              "miss: motor operation " + std::to_string(op));
  }
  EXPECT_EQ(cam_->Written().size(), 1u);
}

TEST_F(ClientTest, ProbeSpeakerClosesTheSpeakerItOpened) {
  auto client = LoggedIn();
  auto result = std::async(std::launch::async, [&] { return client->ProbeSpeaker({}, 2s); });
  WaitSent(1);
  cam_->Reply(263, Text("0"));
  ASSERT_TRUE(result.get().reply);
  EXPECT_EQ(cam_->Written().back().id, 264u);
}

TEST_F(ClientTest, StartMediaSendsTheModelsForm) {
  cam_->url.model = "isa.camera.df3";
  auto client = LoggedIn();
  client->StartMedia("", "sd", "0");
  const auto w = cam_->Written();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[1].id, 0x7FFFFFFFu);
  EXPECT_EQ(base::AsText(w[1].body), "4943414dd507ff0000000000000000010000000000000001");
  EXPECT_EQ(base::AsText(w[2].body), "4943414dd807ff000000000000000002000000000000000100");
}

TEST_F(ClientTest, MediaPacketsAreDecryptedAndShortOnesHandled) {
  cam_->url.model = "loock.cateye.v02";  // packet time is the hub's
  auto client = LoggedIn();
  cam_->PushMedia(MediaRecord{Bytes(39, 0), 32});  // payload shorter than its nonce: read on
  cam_->Media(1027, 7, 0x78, 123, Text("abc"));
  const Packet p = client->ReadPacket();
  EXPECT_EQ(p.codec_id, 1027u);
  EXPECT_EQ(p.sequence, 7u);
  EXPECT_EQ(p.flags, 0x78u);
  EXPECT_EQ(p.timestamp, clock_.NowMs());
  EXPECT_EQ(p.payload, Text("abc"));
  cam_->PushMedia(MediaRecord{Bytes(31, 0), 31});
  EXPECT_EQ(testkit::ErrorText([&] { client->ReadPacket(); }), "miss: packet header too small");
  client->Close();
  EXPECT_EQ(testkit::ErrorText([&] { client->ReadPacket(); }), "miss: read media: fake: closed");
}

TEST_F(ClientTest, WriteAudioSendsOneEncryptedRecord) {
  auto client = LoggedIn();
  client->WriteAudio(1027, Text("hello"));
  ASSERT_EQ(cam_->packets.size(), 1u);
  const auto& r = cam_->packets[0];
  EXPECT_EQ(r.header_size, 32u);
  EXPECT_EQ(r.bytes[0], 13);  // 8 bytes of nonce and the 5 of audio
  EXPECT_EQ(r.bytes[4], 0x03);
  EXPECT_EQ(r.bytes[5], 0x04);
  const auto p = r.payload();
  EXPECT_EQ(xiaomi::crypto::DecodeNonce(p.subspan(8), p.first(8), cam_->key.bytes()), Text("hello"));
  EXPECT_EQ(client->Version(), "CS2 (chuangmi.camera.ipc019)");
}

}  // namespace
}  // namespace tavrel::provider::mihome::miss::testing
