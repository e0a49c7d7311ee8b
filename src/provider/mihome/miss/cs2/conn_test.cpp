#include "provider/mihome/miss/cs2/conn.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/log.h"
#include "provider/mihome/miss/cs2/conn_testing.h"
#include "provider/mihome/miss/cs2/errors.h"
#include "provider/mihome/miss/cs2/message.h"
#include "testkit/error_text.h"

namespace tavrel::provider::mihome::miss::cs2::testing {
namespace {

using Bytes = CamSimCs2::Bytes;
using testkit::WaitUntil;

CamSimCs2::Options Camera(CamSimCs2::Ready ready, int ack_commands_at = 1, bool answer_from_other_port = false) {
  CamSimCs2::Options o;
  o.ready = ready;
  o.ack_commands_at = ack_commands_at;
  o.answer_from_other_port = answer_from_other_port;
  return o;
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A media record as the camera sends it: 32-byte header, then the payload.
Bytes MediaBody(uint32_t n) {
  Bytes b(32, 0);
  b[8] = static_cast<uint8_t>(n);
  b[9] = static_cast<uint8_t>(n >> 8);
  b.push_back(static_cast<uint8_t>(n * 3));
  return b;
}

// Which error a call ends with.
template <typename F>
const Sentinel* SentinelOf(F f) {
  const Sentinel* s = nullptr;
  testkit::ErrorText(f, &s);
  return s;
}

TEST_F(ConnTest, UdpHandshakeAndMessagesAreByteExact) {
  StartCamera();
  Connect();
  EXPECT_EQ(conn_->Protocol(), "cs2+udp");
  EXPECT_EQ(conn_->Version(), "CS2");
  EXPECT_EQ(conn_->RemoteAddr(), std::string(kCameraIp) + ":32108");
  const auto log = camera_->Log();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0].bytes, (Bytes{0xF1, 0x30, 0x00, 0x00}));  // hello
  EXPECT_EQ(log[1].bytes[1], 0x41);                          // our answer, echoed

  conn_->WriteCommand(256, Text("{}"));
  conn_->WritePacket(Bytes{1, 2, 3}, Bytes{0xAA});
  ASSERT_TRUE(WaitUntil([&] { return camera_->MediaRecords().size() == 1; }, kLimit));
  EXPECT_EQ(camera_->Commands(), (std::vector<std::pair<uint32_t, Bytes>>{{256, Text("{}")}}));
  Bytes media{1, 2, 3};
  media.resize(32, 0);
  media.push_back(0xAA);
  EXPECT_EQ(camera_->MediaRecords()[0], media);

  camera_->Send(CamSimCs2::Data(0, 0, CamSimCs2::Record(Bytes{0, 0, 0x10, 0x01, 'o', 'k'})));
  const Command c = Within([&] { return conn_->ReadCommand(); });
  EXPECT_EQ(c.id, 0x1001u);
  EXPECT_EQ(c.body, Text("ok"));
  ASSERT_TRUE(WaitUntil([&] { return camera_->AckCount(0, 0) == 1; }, kLimit));
  const auto ack = camera_->Log().back().bytes;
  EXPECT_EQ(ack, (Bytes{0xF1, 0xD1, 0x00, 0x06, 0xD1, 0x00, 0x00, 0x01, 0x00, 0x00}));
  EXPECT_EQ(camera_->Problems(), "");
}

TEST_F(ConnTest, TcpHandshakeFramesEveryMessage) {
  for (std::string transport : {"", "tcp"}) {
    SCOPED_TRACE(transport);
    conn_.reset();
    camera_.reset();
    StartCamera(Camera(CamSimCs2::Ready::kTcp));
    Connect(transport);
    EXPECT_EQ(conn_->Protocol(), "cs2+tcp");
    conn_->WriteCommand(258, Text("{}"));  // written once, no acknowledgement over TCP
    ASSERT_TRUE(WaitUntil([&] { return camera_->Commands().size() == 1; }, kLimit));
    EXPECT_EQ(camera_->TcpFrameHeaders()[0], (Bytes{0x00, 0x12, 0x68, 0, 0, 0, 0, 0}));
    camera_->Send(CamSimCs2::Data(3, 0, CamSimCs2::Record(MediaBody(1))));
    EXPECT_EQ(ReadMedia(), MediaBody(1));
    EXPECT_EQ(camera_->Count(0xD1), 0u);
    EXPECT_EQ(camera_->Problems(), "");
  }
}

// The simulator answers from its own threads, which may come after the hub
// hung up: such a send must fail at once rather than wait for a connection
// that will not come.
TEST_F(ConnTest, TheSimulatorSendsNothingOverATcpConnectionTheHubClosed) {
  StartCamera(Camera(CamSimCs2::Ready::kTcp));
  Connect();
  conn_->Close();
  ASSERT_TRUE(WaitUntil(
      [&] {
        try {
          camera_->Send(CamSimCs2::Data(3, 0, CamSimCs2::Record(MediaBody(1))));
          return false;
        } catch (const std::runtime_error& e) {
          return std::string(e.what()) == "camsim: the hub closed the TCP connection";
        }
      },
      kLimit));
}

TEST_F(ConnTest, AnswerFromAnotherPortMovesLaterTraffic) {
  StartCamera(Camera(CamSimCs2::Ready::kUdp, 1, true));
  Connect();
  conn_->WriteCommand(256, Text("{}"));
  const auto log = camera_->Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0].at_port, 32108);
  for (size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i].at_port, camera_->active_port()) << i;
  EXPECT_EQ(conn_->RemoteAddr(), std::string(kCameraIp) + ":" + std::to_string(camera_->active_port()));
}

TEST_F(ConnTest, HandshakeGivesUpAfterFiveSeconds) {
  struct Case {
    std::string name;
    CamSimCs2::Ready ready;
    std::string transport;
    uint8_t resent;  // the message resent every second
  };
  const Case cases[] = {
      {"silent camera", CamSimCs2::Ready::kSilent, "", 0x30},
      {"udp wanted, camera only speaks TCP", CamSimCs2::Ready::kTcp, "udp", 0x41},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    camera_.reset();
    StartCamera(Camera(c.ready));
    auto dial = DialAsync(c.transport);
    for (size_t second = 1; second <= 5; ++second) {
      ASSERT_TRUE(WaitUntil([&] { return camera_->Count(c.resent) == second; }, kLimit));
      EXPECT_EQ(dial.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
      clock_.Advance(std::chrono::seconds(1));
    }
    ASSERT_EQ(dial.wait_for(kLimit), std::future_status::ready);
    EXPECT_EQ(SentinelOf([&] { dial.get(); }), &kErrTimeout);
    EXPECT_EQ(camera_->Count(c.resent), 5u);
  }
}

// Only datagrams of 16 bytes or more from the camera's address answer the
// hello; the rest leave the hub resending it.
TEST_F(ConnTest, HandshakeCountsOnlyFullAnswersFromTheCamera) {
  StartCamera(Camera(CamSimCs2::Ready::kSilent));
  auto dial = DialAsync();
  ASSERT_TRUE(WaitUntil([&] { return camera_->Count(0x30) == 1; }, kLimit));
  const Bytes answer = CamSimCs2::Message(0x41, Bytes(12, 7));  // 16 bytes
  camera_->Send(CamSimCs2::Message(0x41, Bytes(11, 7)));         // 15 bytes
  camera_->SendSpoofed(answer);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return camera_->Count(0x30) == 2; }, kLimit));
  EXPECT_EQ(camera_->Count(0x41), 0u);  // nothing echoed
  camera_->Send(answer);
  ASSERT_TRUE(WaitUntil([&] { return camera_->Count(0x41) == 1; }, kLimit));
  EXPECT_EQ(camera_->Log().back().bytes, answer);
  camera_->Send(CamSimCs2::Message(0x42, Bytes(12, 0)));
  ASSERT_EQ(dial.wait_for(kLimit), std::future_status::ready);
  conn_ = dial.get();
  EXPECT_EQ(conn_->Protocol(), "cs2+udp");
}

TEST_F(ConnTest, TcpDialGivesUpAfterThreeSeconds) {
  StartCamera(Camera(CamSimCs2::Ready::kTcp));
  // The camera's TCP port swallows connection attempts.
  camera_ns_->Exec(
      "nft add table inet cs2test && "
      "nft add chain inet cs2test input '{ type filter hook input priority 0; }' && "
      "nft add rule inet cs2test input tcp dport 32108 counter drop");
  auto dial = DialAsync();
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string rules = camera_ns_->Exec("nft list chain inet cs2test input");
        return rules.find("packets 0 ") == std::string::npos;
      },
      kLimit));
  clock_.Advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(dial.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(dial.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(testkit::ErrorText([&] { dial.get(); }), "cs2: dial tcp 10.231.0.1:32108: i/o timeout");
}

TEST_F(ConnTest, CommandAcknowledgedAtTheThirdSendSucceeds) {
  StartCamera(Camera(CamSimCs2::Ready::kUdp, 3));
  Connect();
  auto sent = std::async(std::launch::async, [&] { conn_->WriteCommand(256, Text("{}")); });
  for (int n = 1; n <= 2; ++n) {
    EXPECT_EQ(clock_.WaitForSleepCall(n), std::chrono::seconds(1));
    ASSERT_TRUE(WaitUntil([&] { return camera_->Count(0xD0) == static_cast<size_t>(n); }, kLimit));
    clock_.Advance(std::chrono::seconds(1));
  }
  ASSERT_EQ(sent.wait_for(kLimit), std::future_status::ready);
  EXPECT_NO_THROW(sent.get());
  EXPECT_EQ(camera_->Count(0xD0), 3u);
}

TEST_F(ConnTest, CommandNeverAcknowledgedFailsAfterFiveSends) {
  StartCamera(Camera(CamSimCs2::Ready::kUdp, 0));
  Connect();
  auto sent = std::async(std::launch::async, [&] { conn_->WriteCommand(256, Text("{}")); });
  for (int n = 1; n <= 5; ++n) {
    clock_.WaitForSleepCall(n);
    ASSERT_TRUE(WaitUntil([&] { return camera_->Count(0xD0) == static_cast<size_t>(n); }, kLimit));
    clock_.Advance(std::chrono::seconds(1));
  }
  ASSERT_EQ(sent.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(testkit::ErrorText([&] { sent.get(); }), "cs2: can't send command 256");
  const auto log = camera_->Log();
  std::vector<Bytes> sends;
  for (const auto& r : log) {
    if (r.bytes[1] == 0xD0) sends.push_back(r.bytes);
  }
  ASSERT_EQ(sends.size(), 5u);
  for (const auto& s : sends) EXPECT_EQ(s, sends[0]);  // the same message, same sequence number
}

// A parting command goes once without waiting; behind a command still
// waiting for its acknowledgement it is left out instead of waiting too.
TEST_F(ConnTest, ACommandSentOnceNeverWaits) {
  StartCamera(Camera(CamSimCs2::Ready::kUdp, 0));
  Connect();
  Within([&] { conn_->SendCommandOnce(259, Text("a")); });
  ASSERT_TRUE(WaitUntil([&] { return camera_->Commands().size() == 1; }, kLimit));
  auto waiting =
      std::async(std::launch::async, [&] { return testkit::ErrorText([&] { conn_->WriteCommand(262, Text("b")); }); });
  ASSERT_TRUE(WaitUntil([&] { return camera_->Commands().size() == 2; }, kLimit));
  Within([&] { conn_->SendCommandOnce(259, Text("c")); });
  conn_->Close();
  EXPECT_EQ(waiting.get(), "cs2: use of closed connection");
  EXPECT_EQ(camera_->Commands(), (std::vector<std::pair<uint32_t, Bytes>>{{259, Text("a")}, {262, Text("b")}}));
  EXPECT_EQ(camera_->Count(0xD0), 2u);  // each sent once: nothing waited for a resend
}

// Only an acknowledgement on the command channel naming the command's own
// number ends its wait; media acknowledgements, other numbers and empty or
// overlong counts leave it resending.
TEST_F(ConnTest, OnlyTheCommandsOwnAcknowledgementEndsItsWait) {
  StartCamera(Camera(CamSimCs2::Ready::kUdp, 0));
  Connect();
  conn_->WritePacket(Bytes{}, Bytes{1});  // media sequence 0
  auto sent = std::async(std::launch::async, [&] { conn_->WriteCommand(256, Text("{}")); });
  clock_.WaitForSleepCall(1);
  camera_->Send(CamSimCs2::Ack(3, 0));          // media 0
  camera_->Send(CamSimCs2::Ack(0, 5));          // another command
  camera_->Send(CamSimCs2::Ack(0, {}, 0));      // count 0
  camera_->Send(CamSimCs2::Ack(0, {}, 4));      // count past the end
  camera_->SendSpoofed(CamSimCs2::Ack(0, 0));   // the right number from another address
  // A media record behind them shows they were all read.
  camera_->Send(CamSimCs2::Data(3, 0, CamSimCs2::Record(MediaBody(0))));
  EXPECT_EQ(ReadMedia(), MediaBody(0));
  ASSERT_EQ(sent.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
      << testkit::ErrorText([&] { sent.get(); });
  clock_.Advance(std::chrono::seconds(1));
  clock_.WaitForSleepCall(2);  // resent: still waiting
  camera_->Send(CamSimCs2::Ack(0, 0));
  ASSERT_EQ(sent.wait_for(kLimit), std::future_status::ready);
  EXPECT_NO_THROW(sent.get());
}

TEST_F(ConnTest, MediaArrivingOutOfOrderIsDeliveredInOrder) {
  StartCamera();
  Connect();
  auto send = [&](uint16_t seq) { camera_->Send(CamSimCs2::Data(3, seq, CamSimCs2::Record(MediaBody(seq)))); };
  for (uint16_t s = 0; s < 4; ++s) send(s);
  for (uint16_t s : {5, 6, 7}) send(s);
  ASSERT_TRUE(WaitUntil([&] { return camera_->AckCount(3, 7) == 1; }, kLimit));  // kept and acknowledged
  send(4);
  for (uint32_t s = 0; s < 8; ++s) EXPECT_EQ(ReadMedia(), MediaBody(s));
  send(8);  // 8 is next
  EXPECT_EQ(ReadMedia(), MediaBody(8));
}

TEST_F(ConnTest, DuplicateIsAcknowledgedTwiceAndDeliveredOnce) {
  StartCamera();
  Connect();
  const Bytes first = CamSimCs2::Data(3, 0, CamSimCs2::Record(MediaBody(0)));
  camera_->Send(first);
  camera_->Send(first);
  ASSERT_TRUE(WaitUntil([&] { return camera_->AckCount(3, 0) == 2; }, kLimit));
  camera_->Send(CamSimCs2::Data(3, 1, CamSimCs2::Record(MediaBody(1))));
  EXPECT_EQ(ReadMedia(), MediaBody(0));
  EXPECT_EQ(ReadMedia(), MediaBody(1));
}

TEST_F(ConnTest, SequenceNumbersWrapWithoutLoss) {
  StartCamera();
  Connect();
  // Empty pieces carry the channel to 65530.
  ASSERT_TRUE(camera_->SendWindowed(3, 0, std::vector<Bytes>(65530)));
  std::vector<Bytes> pieces;
  for (uint32_t n = 0; n < 12; ++n) pieces.push_back(CamSimCs2::Record(MediaBody(n)));  // 65530 ... 5
  ASSERT_TRUE(camera_->SendWindowed(3, 65530, pieces, 4));
  for (uint32_t n = 0; n < 12; ++n) EXPECT_EQ(ReadMedia(), MediaBody(n));
}

TEST_F(ConnTest, RecordsAreCutFromTheByteStream) {
  StartCamera();
  Connect();
  const Bytes one = CamSimCs2::Record(MediaBody(1));
  const Bytes two = CamSimCs2::Record(MediaBody(2));
  const Bytes three = CamSimCs2::Record(MediaBody(3));
  const Bytes four = CamSimCs2::Record(Bytes{4, 4});  // a short body alone in the next message
  Bytes packed = two;
  packed.insert(packed.end(), three.begin(), three.end());
  const std::vector<Bytes> pieces{
      Bytes(one.begin(), one.begin() + 3), Bytes(one.begin() + 3, one.begin() + 20), Bytes(one.begin() + 20, one.end()),
      packed, Bytes(four.begin(), four.begin() + 4), Bytes(four.begin() + 4, four.end())};
  ASSERT_TRUE(camera_->SendWindowed(3, 0, pieces));
  EXPECT_EQ(ReadMedia(), MediaBody(1));
  EXPECT_EQ(ReadMedia(), MediaBody(2));
  EXPECT_EQ(ReadMedia(), MediaBody(3));
  EXPECT_EQ(ReadMedia(), (Bytes{4, 4}));  // without waiting for more bytes
}

TEST_F(ConnTest, UnreadMediaKeepsTheNewest512Records) {
  StartCamera();
  Connect();
  std::vector<Bytes> pieces;
  for (uint32_t n = 0; n < 600; ++n) pieces.push_back(CamSimCs2::Record(MediaBody(n)));
  ASSERT_TRUE(camera_->SendWindowed(3, 0, pieces));
  for (uint32_t n = 600 - 512; n < 600; ++n) ASSERT_EQ(ReadMedia(), MediaBody(n));
  camera_->Send(CamSimCs2::Data(3, 600, CamSimCs2::Record(MediaBody(600))));
  EXPECT_EQ(ReadMedia(), MediaBody(600));
}

TEST_F(ConnTest, TcpPingsTheCameraAtMostOnceASecond) {
  StartCamera(Camera(CamSimCs2::Ready::kTcp));
  Connect();
  for (uint16_t s = 0; s < 10; ++s) camera_->Send(CamSimCs2::Data(3, s, CamSimCs2::Record(MediaBody(s))));
  for (uint32_t s = 0; s < 10; ++s) ASSERT_EQ(ReadMedia(), MediaBody(s));
  ASSERT_TRUE(WaitUntil([&] { return camera_->Count(0xE0) == 1; }, kLimit));
  EXPECT_EQ(camera_->Log().back().bytes, (Bytes{0xF1, 0xE0, 0, 0}));
  clock_.Advance(std::chrono::milliseconds(1001));
  for (uint16_t s = 10; s < 15; ++s) camera_->Send(CamSimCs2::Data(3, s, CamSimCs2::Record(MediaBody(s))));
  for (uint32_t s = 10; s < 15; ++s) ASSERT_EQ(ReadMedia(), MediaBody(s));
  ASSERT_TRUE(WaitUntil([&] { return camera_->Count(0xE0) == 2; }, kLimit));
  // The camera's own ping is answered.
  camera_->Send(CamSimCs2::Message(0xE0));
  ASSERT_TRUE(WaitUntil([&] { return camera_->Count(0xE1) == 1; }, kLimit));
}

TEST_F(ConnTest, PassedDeadlineEndsTheConnectionAfterQueuedRecords) {
  StartCamera();
  Connect();
  conn_->SetDeadline(clock_.NowMs() + 10'000);
  for (uint16_t s = 0; s < 3; ++s) camera_->Send(CamSimCs2::Data(3, s, CamSimCs2::Record(MediaBody(s))));
  ASSERT_TRUE(WaitUntil([&] { return camera_->AckCount(3, 2) == 1; }, kLimit));
  clock_.Advance(std::chrono::seconds(10));
  for (uint32_t s = 0; s < 3; ++s) EXPECT_EQ(ReadMedia(), MediaBody(s));
  EXPECT_EQ(SentinelOf([&] { Within([&] { return conn_->ReadPacket(); }); }), &kErrTimeout);
  EXPECT_EQ(SentinelOf([&] { conn_->ReadCommand(); }), &kErrTimeout);
  EXPECT_EQ(SentinelOf([&] { conn_->WriteCommand(256, {}); }), &kErrTimeout);
}

TEST_F(ConnTest, MalformedAndStrayDatagramsAreDroppedUnacknowledged) {
  StartCamera();
  Connect();
  const Bytes good = CamSimCs2::Record(MediaBody(7));
  std::vector<Bytes> bad{
      Bytes{0xF1, 0xD0, 0x00},                                   // under 4 bytes
      Bytes{0xF1, 0xD0, 0x00, 0x03, 0xD1, 0x03, 0x00},           // under 8
      CamSimCs2::Data(1, 0, good), CamSimCs2::Data(2, 0, good),  // unused channels
      CamSimCs2::Data(7, 0, good), CamSimCs2::Data(255, 0, good),
  };
  Bytes wrong_magic = CamSimCs2::Data(3, 0, good);
  wrong_magic[0] = 0xF2;
  Bytes too_long = CamSimCs2::Data(3, 0, good);
  too_long[3] += 1;
  Bytes too_short = CamSimCs2::Data(3, 0, good);
  too_short[3] -= 1;
  bad.insert(bad.end(), {wrong_magic, too_long, too_short});
  for (const auto& b : bad) camera_->Send(b);
  camera_->SendSpoofed(CamSimCs2::Data(3, 0, CamSimCs2::Record(MediaBody(66))));
  camera_->Send(CamSimCs2::Data(3, 0, good));
  EXPECT_EQ(ReadMedia(), MediaBody(7));
  ASSERT_TRUE(WaitUntil([&] { return camera_->Count(0xD1) >= 1; }, kLimit));
  EXPECT_EQ(camera_->Count(0xD1), 1u);  // only the good one
  EXPECT_EQ(camera_->Problems(), "");
  camera_->Send(CamSimCs2::Data(3, 1, CamSimCs2::Record(MediaBody(8))));
  EXPECT_EQ(ReadMedia(), MediaBody(8));
}

TEST_F(ConnTest, ShortAndEmptyCommandRecords) {
  StartCamera();
  Connect();
  Bytes stream = CamSimCs2::Record({});
  const Bytes shorter = CamSimCs2::Record(Bytes{1, 2, 3});
  const Bytes fine = CamSimCs2::Record(Bytes{0, 0, 1, 2, 'x'});
  stream.insert(stream.end(), shorter.begin(), shorter.end());
  stream.insert(stream.end(), fine.begin(), fine.end());
  camera_->Send(CamSimCs2::Data(0, 0, stream));
  EXPECT_EQ(SentinelOf([&] { Within([&] { return conn_->ReadCommand(); }); }), &kErrShortCommand);
  const Command c = Within([&] { return conn_->ReadCommand(); });
  EXPECT_EQ(c.id, 0x0102u);
  EXPECT_EQ(c.body, Text("x"));
}

TEST_F(ConnTest, OversizedRecordEndsTheConnection) {
  for (uint32_t length : {kMaxRecord + 1, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    conn_.reset();
    camera_.reset();
    StartCamera();
    Connect();
    camera_->Send(CamSimCs2::Data(3, 0, CamSimCs2::Record(MediaBody(1))));
    Bytes head(4);
    Put32(head.data(), length);
    camera_->Send(CamSimCs2::Data(3, 1, head));
    EXPECT_EQ(ReadMedia(), MediaBody(1));  // what came before is still read
    const std::string text = testkit::ErrorText([&] { Within([&] { return conn_->ReadPacket(); }); });
    EXPECT_EQ(text, "cs2: record too large: " + std::to_string(length) + " bytes");
  }
}

TEST_F(ConnTest, BadTcpFrames) {
  for (uint16_t length : {1201, 65535}) {
    SCOPED_TRACE(length);
    conn_.reset();
    camera_.reset();
    StartCamera(Camera(CamSimCs2::Ready::kTcp));
    Connect();
    const auto empty = CamSimCs2::FrameHeader(0);
    camera_->SendTcpRaw(Bytes(empty.begin(), empty.end()));  // dropped
    const Bytes short_data{0xF1, 0xD0, 0x00, 0x02, 0xD1, 0x03};
    const auto short_head = CamSimCs2::FrameHeader(short_data.size());
    Bytes framed(short_head.begin(), short_head.end());
    framed.insert(framed.end(), short_data.begin(), short_data.end());
    camera_->SendTcpRaw(framed);  // dropped
    camera_->Send(CamSimCs2::Data(3, 0, CamSimCs2::Record(MediaBody(1))));
    const auto head = CamSimCs2::FrameHeader(length);
    camera_->SendTcpRaw(Bytes(head.begin(), head.end()));
    EXPECT_EQ(ReadMedia(), MediaBody(1));
    EXPECT_EQ(SentinelOf([&] { Within([&] { return conn_->ReadPacket(); }); }), &kErrFrameTooLong);
  }
}

TEST_F(ConnTest, UnknownMessagesAreLoggedAtDebugWithACount) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetLevel(log::Level::kDebug);
  log::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    if (line.find("unknown message") != std::string_view::npos) lines.emplace_back(line);
  });
  ::testing::internal::CaptureStdout();
  StartCamera();
  Connect();
  // In bursts the socket buffer holds, each followed by a record that shows
  // the burst was read.
  uint16_t seq = 0;
  for (int burst = 0; burst < 6; ++burst) {
    for (int i = 0; i < 50; ++i) camera_->Send(CamSimCs2::Message(0x77, Bytes{1, 2, 3, 4}));
    camera_->Send(CamSimCs2::Data(3, seq, CamSimCs2::Record(MediaBody(seq))));
    ASSERT_EQ(ReadMedia(), MediaBody(seq++));
  }
  clock_.Advance(std::chrono::seconds(1));
  camera_->Send(CamSimCs2::Message(0x77, Bytes{1, 2, 3, 4}));
  camera_->Send(CamSimCs2::Data(3, seq, CamSimCs2::Record(MediaBody(seq))));
  EXPECT_EQ(ReadMedia(), MediaBody(seq));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  log::SetSink({});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("count=1 "), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("count=300 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("bytes=f17700040102030"), std::string::npos) << lines[1];
}

TEST_F(ConnTest, CloseEndsAWaitingCommandAndBlockedReaders) {
  StartCamera(Camera(CamSimCs2::Ready::kUdp, 0));
  Connect();
  auto sent = std::async(std::launch::async, [&] { conn_->WriteCommand(256, Text("{}")); });
  auto read = std::async(std::launch::async, [&] { return conn_->ReadPacket(); });
  clock_.WaitForSleepCall(1);
  std::thread([&] { conn_->Close(); }).join();
  conn_->Close();
  ASSERT_EQ(sent.wait_for(kLimit), std::future_status::ready);
  ASSERT_EQ(read.wait_for(kLimit), std::future_status::ready);
  EXPECT_EQ(SentinelOf([&] { sent.get(); }), &kErrClosed);
  EXPECT_EQ(SentinelOf([&] { read.get(); }), &kErrClosed);
  EXPECT_EQ(SentinelOf([&] { conn_->WritePacket({}, {}); }), &kErrClosed);
}

TEST(Dial, RefusesBadArguments) {
  EXPECT_EQ(testkit::ErrorText([] { Dial("127.0.0.1", "quic"); }), "cs2: unknown transport quic");
  for (std::string address : {"camera.local", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:70000", "[::1", ""}) {
    EXPECT_EQ(testkit::ErrorText([&] { Dial(address, ""); }), "cs2: bad camera address " + address) << address;
  }
}

}  // namespace
}  // namespace tavrel::provider::mihome::miss::cs2::testing
