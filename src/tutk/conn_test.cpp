#include "tutk/conn.h"

#include <gtest/gtest.h>

#include <future>

#include "testkit/camera_conn_test.h"
#include "testkit/camsim_tutk.h"
#include "testkit/error_text.h"
#include "testkit/netns.h"
#include "tutk/errors.h"
#include "tutk/wire.h"

namespace tavrel::tutk {
namespace {

using testkit::CamSimTutk;
using testkit::WaitUntil;

constexpr char kCameraIp[] = "10.232.0.1";
constexpr char kHubIp[] = "10.232.0.2";
constexpr char kSpoofIp[] = "10.232.0.3";
constexpr char kUid[] = "ABCDEFGHIJKLMNOPQRST";
constexpr std::chrono::seconds kLimit = testkit::kCameraTestLimit;

Bytes Fill(size_t n, uint8_t from) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(from + i * 7);
  return b;
}

class ConnTest : public testkit::CameraConnTest<CamSimTutk, Conn> {
 protected:
  ConnTest() : CameraConnTest(kCameraIp, kHubIp, kSpoofIp) {}

  std::future<std::unique_ptr<Conn>> DialAsync(std::string host = kCameraIp, std::string password = "secret") {
    return std::async(std::launch::async, [this, host, password] {
      std::unique_ptr<Conn> conn;
      hub_ns_->Call([&] { conn = Dial(host, kUid, "admin", password, clock_); });
      return conn;
    });
  }

  void Connect(std::string host = kCameraIp) {
    auto dial = DialAsync(host);
    ASSERT_EQ(dial.wait_for(kLimit), std::future_status::ready);
    conn_ = dial.get();
    // Keep the connection for the test's length.
    conn_->SetDeadline(0);
  }
};

TEST_F(ConnTest, DirectConnectVersion25CarriesCommandsAndChunkedFrames) {
  StartCamera();
  Connect();
  EXPECT_EQ(conn_->Protocol(), "tutk+udp");
  EXPECT_EQ(conn_->Version(), "TUTK/25 SDK 3.1.10.8");
  EXPECT_EQ(conn_->RemoteAddr(), std::string(kCameraIp) + ":32761");
  // Both logins went out with the user name and password in place.
  const auto logins = camera_->SessionMessages(0x00, 0x00);
  ASSERT_FALSE(logins.empty());
  EXPECT_EQ(std::string(logins[0].begin() + 52, logins[0].begin() + 57), "admin");
  EXPECT_EQ(std::string(logins[0].begin() + 309, logins[0].begin() + 315), "secret");
  // The second may still be on its way when the first's answer connects.
  EXPECT_TRUE(WaitUntil([&] { return !camera_->SessionMessages(0x00, 0x20).empty(); }, kLimit));

  Within([&] { conn_->WriteCommand(0x100, Bytes{'{', '}'}); });
  ASSERT_EQ(camera_->Commands().size(), 1u);
  EXPECT_EQ(camera_->Commands()[0].id, 0x100u);
  EXPECT_EQ(camera_->Commands()[0].body, (Bytes{'{', '}'}));

  camera_->SendSession(0, camera_->CommandData(0x2001, Bytes{'o', 'k'}));
  const Command c = Within([&] { return conn_->ReadCommand(); });
  EXPECT_EQ(c.id, 0x2001u);
  EXPECT_EQ(c.body, (Bytes{'o', 'k'}));

  const Bytes header = Fill(32, 3);
  const Bytes payload = Fill(3000, 1);
  const auto chunks = CamSimTutk::Chunks25(0, header, payload, 1000);
  for (size_t i : {0, 2, 3, 1}) camera_->SendSession(0, chunks[i]);
  const Frame f = Within([&] { return conn_->ReadPacket(); });
  EXPECT_EQ(f.header, header);
  EXPECT_EQ(f.payload, payload);

  const std::string err = testkit::ErrorText([&] { conn_->WritePacket(header, payload); });
  EXPECT_EQ(err.rfind("tutk: ", 0), 0u) << err;
}

TEST_F(ConnTest, DirectConnectVersion16CarriesPartsAndSendsFrames) {
  CamSimTutk::Options o;
  o.version = 16;
  StartCamera(o);
  Connect();
  EXPECT_EQ(conn_->Version(), "TUTK/16 SDK 3.1.10.8");
  const Bytes header = Fill(32, 9);
  const Bytes payload = Fill(2500, 2);
  for (const auto& p : CamSimTutk::Parts16(4, header, payload, 1000)) camera_->SendSession(0, p);
  camera_->SendSession(0, CamSimTutk::WholeFrame16(header, Fill(20, 5)));
  Frame f = Within([&] { return conn_->ReadPacket(); });
  EXPECT_EQ(f.payload, payload);
  EXPECT_EQ(f.header, header);
  f = Within([&] { return conn_->ReadPacket(); });
  EXPECT_EQ(f.payload, Fill(20, 5));

  conn_->WritePacket(header, Fill(300, 4));
  ASSERT_TRUE(WaitUntil([&] { return camera_->HubFrames().size() == 1; }, kLimit));
  EXPECT_EQ(camera_->HubFrames()[0].first, header);
  EXPECT_EQ(camera_->HubFrames()[0].second, Fill(300, 4));
  Within([&] { conn_->WriteCommand(7, Bytes{1}); });
  EXPECT_EQ(camera_->Commands().at(0).id, 7u);
}

TEST_F(ConnTest, RemoteConnectThroughTheLookup) {
  struct Case {
    size_t reply_size;
    uint8_t version;
    std::string want;
  };
  for (const Case& c : {Case{52, 26, "TUTK/26 SDK 3.1.10.8"}, Case{60, 16, "TUTK/16"}}) {
    SCOPED_TRACE(c.reply_size);
    conn_.reset();
    camera_.reset();
    CamSimTutk::Options o;
    o.remote_reply_size = c.reply_size;
    o.version = c.version;
    o.port = 32000;  // the lookup names it
    StartCamera(o);
    Connect(std::string(kCameraIp) + ":10001");
    EXPECT_EQ(conn_->Version(), c.want);
    EXPECT_EQ(conn_->RemoteAddr(), std::string(kCameraIp) + ":32000");
    Within([&] { conn_->WriteCommand(1, {}); });
  }
}

TEST_F(ConnTest, LookupRepliesThatCannotBeUsedFailTheDial) {
  struct Case {
    std::string names_ip;
    size_t size;
    std::string want;
  };
  for (const Case& c : {Case{"127.0.0.1", 48, "tutk: lookup named an unusable camera address 127.0.0.1:32761"},
                        Case{"224.0.0.1", 48, "tutk: lookup named an unusable camera address 224.0.0.1:32761"},
                        Case{"", 43, "tutk: i/o timeout"}}) {
    SCOPED_TRACE(c.want);
    camera_.reset();
    CamSimTutk::Options o;
    o.lookup_names_ip = c.names_ip;
    o.lookup_reply_size = c.size;
    StartCamera(o);
    auto dial = DialAsync(std::string(kCameraIp) + ":10001");
    if (c.size < 44) {
      // Skipped replies leave the dial to its 5 s deadline.
      for (int i = 0; i < 6 && dial.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready; ++i) {
        clock_.Advance(std::chrono::seconds(1));
      }
    }
    ASSERT_EQ(dial.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(testkit::ErrorText([&] { dial.get(); }), c.want);
  }
}

TEST_F(ConnTest, SilentCameraFailsTheDialAtFiveSecondsAfterResending) {
  CamSimTutk::Options o;
  o.answer_connect = false;
  StartCamera(o);
  auto dial = DialAsync();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(WaitUntil([&] { return camera_->Log().size() == size_t(i + 1); }, kLimit));
    clock_.Advance(std::chrono::seconds(1));
  }
  EXPECT_NE(dial.wait_for(std::chrono::milliseconds(300)), std::future_status::ready);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_EQ(dial.wait_for(kLimit), std::future_status::ready);
  const Sentinel* s = nullptr;
  testkit::ErrorText([&] { dial.get(); }, &s);
  EXPECT_EQ(s, &kErrTimeout);
}

TEST_F(ConnTest, MissDialWithoutPasswordSendsNothing) {
  StartCamera();
  std::string err;
  hub_ns_->Call([&] { err = testkit::ErrorText([&] { DialMiss(kCameraIp, kUid, "", clock_); }); });
  EXPECT_EQ(err, "tutk: the MISS login password is not set");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(camera_->Log().empty());
}

TEST_F(ConnTest, CommandAckedAtTheThirdSendSucceedsAndUnackedFailsAfterFive) {
  for (int ack_at : {3, 0}) {
    SCOPED_TRACE(ack_at);
    conn_.reset();
    camera_.reset();
    CamSimTutk::Options o;
    o.ack_commands_at = ack_at;
    StartCamera(o);
    Connect();
    auto write = std::async(std::launch::async, [&] {
      return testkit::ErrorText([&] { conn_->WriteCommand(42, Bytes{1, 2}); });
    });
    for (int sends = 1; sends < 5 && write.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
         ++sends) {
      ASSERT_TRUE(WaitUntil([&] { return !camera_->Commands().empty() && camera_->Commands()[0].arrivals == sends; },
                            kLimit));
      if (ack_at == sends) break;
      clock_.WaitForSleepers(1);
      clock_.Advance(std::chrono::seconds(1));
    }
    if (ack_at == 3) {
      // The acknowledgement ends the wait without another tick.
      ASSERT_EQ(write.wait_for(kLimit), std::future_status::ready);
      EXPECT_EQ(write.get(), "");
      EXPECT_EQ(camera_->Commands()[0].arrivals, 3);
    } else {
      ASSERT_TRUE(WaitUntil([&] { return camera_->Commands()[0].arrivals == 5; }, kLimit));
      EXPECT_NE(write.wait_for(std::chrono::milliseconds(200)), std::future_status::ready);
      clock_.WaitForSleepers(1);
      clock_.Advance(std::chrono::seconds(1));
      ASSERT_EQ(write.wait_for(kLimit), std::future_status::ready);
      EXPECT_EQ(write.get(), "tutk: can't send command 42");
      EXPECT_EQ(camera_->Commands()[0].arrivals, 5);
    }
    // Every resend took a new channel number and kept the command number.
    std::vector<uint16_t> seqs;
    for (const auto& m : camera_->SessionMessages(0x00, 0x70)) {
      seqs.push_back(Get16(m, 6));
      EXPECT_EQ(Get16(m, 32), 0);
    }
    for (size_t i = 1; i < seqs.size(); ++i) EXPECT_GT(seqs[i], seqs[i - 1]);
  }
}

TEST_F(ConnTest, FollowsANewSourcePortAndIgnoresOthers) {
  StartCamera();
  Connect();
  const Bytes ping{0, 7};
  camera_->SendSpoofed(camera_->SessionData(1, ping));
  // 15 bytes, from the camera: ignored even though it starts like a reply.
  Bytes short_one = camera_->SessionData(1, ping);
  short_one.resize(15);
  camera_->Send(short_one);
  camera_->MoveToOtherPort();
  camera_->SendSession(1, ping);
  ASSERT_TRUE(WaitUntil([&] { return camera_->SessionMessages(0x01, 0x0A).size() == 1; }, kLimit));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto log = camera_->Log();
  EXPECT_EQ(camera_->SessionMessages(0x01, 0x0A).size(), 1u);
  EXPECT_EQ(log.back().at_port, camera_->active_port());
  EXPECT_EQ(conn_->RemoteAddr(), std::string(kCameraIp) + ":" + std::to_string(camera_->active_port()));
  Within([&] { conn_->WriteCommand(1, {}); });
}

// A parting command goes once without waiting; behind a command still
// waiting for its acknowledgement it is left out instead of waiting too.
TEST_F(ConnTest, ACommandSentOnceNeverWaits) {
  CamSimTutk::Options o;
  o.ack_commands_at = 0;
  StartCamera(o);
  Connect();
  Within([&] { conn_->SendCommandOnce(259, Bytes{'a'}); });
  ASSERT_TRUE(WaitUntil([&] { return camera_->Commands().size() == 1; }, kLimit));
  auto waiting =
      std::async(std::launch::async, [&] { return testkit::ErrorText([&] { conn_->WriteCommand(262, Bytes{'b'}); }); });
  ASSERT_TRUE(WaitUntil([&] { return camera_->Commands().size() == 2; }, kLimit));
  Within([&] { conn_->SendCommandOnce(259, Bytes{'c'}); });
  conn_->Close();
  EXPECT_EQ(waiting.get(), "tutk: use of closed connection");
  const auto commands = camera_->Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].id, 259u);
  EXPECT_EQ(commands[0].arrivals, 1);
  EXPECT_EQ(commands[1].id, 262u);
  EXPECT_EQ(commands[1].body, Bytes{'b'});
}

TEST_F(ConnTest, AFullFrameQueueEndsTheConnectionAfterItsFrames) {
  StartCamera();
  Connect();
  const Bytes header = Fill(32, 1);
  for (uint16_t i = 0; i <= 100; ++i) {
    for (const auto& c : CamSimTutk::Chunks25(i, header, Fill(10, uint8_t(i)), 100)) camera_->SendSession(0, c);
    // Keep the socket's buffer from dropping them.
    if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Each completed frame sends a counters message before it is queued.
  ASSERT_TRUE(WaitUntil([&] { return camera_->SessionMessages(0x09, 0x00).size() >= 101; }, kLimit));
  for (int i = 0; i < 100; ++i) {
    const Frame f = Within([&] { return conn_->ReadPacket(); });
    ASSERT_EQ(f.payload, Fill(10, uint8_t(i)));
  }
  const Sentinel* s = nullptr;
  Within([&] { return testkit::ErrorText([&] { conn_->ReadPacket(); }, &s); });
  EXPECT_EQ(s, &kErrFrameQueueFull);
}

TEST_F(ConnTest, DeadlineEndsTheConnectionAndQueuedFramesStayReadable) {
  StartCamera();
  auto dial = DialAsync();
  ASSERT_EQ(dial.wait_for(kLimit), std::future_status::ready);
  conn_ = dial.get();
  // Dial's 5 s stay in force.
  for (const auto& c : CamSimTutk::Chunks25(0, Fill(32, 1), Fill(5, 1), 100)) camera_->SendSession(0, c);
  ASSERT_EQ(Within([&] { return conn_->ReadPacket(); }).payload, Fill(5, 1));
  conn_->SetDeadline(clock_.NowMs() + 5000);
  for (const auto& c : CamSimTutk::Chunks25(1, Fill(32, 1), Fill(6, 1), 100)) camera_->SendSession(0, c);
  ASSERT_TRUE(WaitUntil([&] { return camera_->SessionMessages(0x09, 0x00).size() >= 2; }, kLimit));
  clock_.Advance(std::chrono::milliseconds(5000));
  EXPECT_EQ(Within([&] { return conn_->ReadPacket(); }).payload, Fill(6, 1));
  const Sentinel* s = nullptr;
  Within([&] { return testkit::ErrorText([&] { conn_->ReadPacket(); }, &s); });
  EXPECT_EQ(s, &kErrTimeout);
  Within([&] { return testkit::ErrorText([&] { conn_->ReadCommand(); }, &s); });
  EXPECT_EQ(s, &kErrTimeout);
}

TEST_F(ConnTest, CloseFromAnotherThreadEndsBlockedReadersAndAWaitingCommand) {
  CamSimTutk::Options o;
  o.ack_commands_at = 0;
  StartCamera(o);
  Connect();
  auto read = std::async(std::launch::async, [&] {
    const Sentinel* s = nullptr;
    testkit::ErrorText([&] { conn_->ReadPacket(); }, &s);
    return s;
  });
  auto write = std::async(std::launch::async, [&] {
    const Sentinel* s = nullptr;
    testkit::ErrorText([&] { conn_->WriteCommand(1, {}); }, &s);
    return s;
  });
  ASSERT_TRUE(WaitUntil([&] { return !camera_->Commands().empty(); }, kLimit));
  std::thread([&] { conn_->Close(); }).join();
  conn_->Close();
  ASSERT_EQ(read.wait_for(kLimit), std::future_status::ready);
  ASSERT_EQ(write.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(read.get(), &kErrClosed);
  EXPECT_EQ(write.get(), &kErrClosed);
}

TEST_F(ConnTest, AnswersEchoesOnChannelFive) {
  StartCamera();
  Connect();
  Bytes echo = camera_->SessionData(5, Bytes(20, 0));
  ASSERT_EQ(echo.size(), 48u);
  camera_->Send(echo);
  Bytes odd = echo;
  odd.resize(47);
  camera_->Send(odd);
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& r : camera_->Log()) {
          if (r.bytes.size() == 48 && r.bytes[8] == 0x07 && r.bytes[10] == 0x21 && r.bytes[32] == 0x41) return true;
        }
        return false;
      },
      kLimit));
}

}  // namespace
}  // namespace tavrel::tutk
