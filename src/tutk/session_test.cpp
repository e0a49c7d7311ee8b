#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "testkit/camsim_tutk.h"
#include "tutk/conn.h"
#include "tutk/dispatch.h"
#include "tutk/session25.h"

namespace tavrel::tutk {
namespace {

using testkit::CamSimTutk;

constexpr int64_t kNowMs = 1'700'000'123'456;
const SessionId kId = GenSessionID(0x0807060504030201);

// Keeps what the session sends, unscrambled.
class Recorder : public DatagramWriter {
 public:
  std::mutex& send_mutex() override { return mu_; }
  void WriteLocked(std::span<const uint8_t> m) override { sent.emplace_back(m.begin(), m.end()); }
  std::vector<Bytes> sent;

 private:
  std::mutex mu_;
};

// A session message as the tables give it: header, identifier (byte 14 the
// channel), then the listed fields; everything else 0.
Bytes Expected(size_t size, uint16_t seq, uint8_t channel, const std::vector<std::pair<size_t, Bytes>>& fields) {
  Bytes m(size, 0);
  const Bytes head{0x04, 0x02, 0x19, 0x0A, uint8_t(size - 16), uint8_t((size - 16) >> 8), uint8_t(seq),
                   uint8_t(seq >> 8), 0x07, 0x04, 0x21};
  std::copy(head.begin(), head.end(), m.begin());
  const auto sid = MakeSessionIdentifier(kId);
  std::copy(sid.begin(), sid.end(), m.begin() + 12);
  m[14] = channel;
  for (const auto& [at, bytes] : fields) std::copy(bytes.begin(), bytes.end(), m.begin() + at);
  return m;
}

Bytes Le16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes Fill(size_t n, uint8_t from) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(from + i);
  return b;
}

template <typename S>
class SessionFixture : public ::testing::Test {
 protected:
  base::FakeClock clock_{kNowMs};
  Recorder out_;
  S session_{out_, MakeSessionIdentifier(kId), clock_};
};

using Session16Test = SessionFixture<Session16>;
using Session25Test = SessionFixture<Session25>;

TEST(MessageTest, ConnectMessagesByKind) {
  const std::string uid = "ABCDEFGHIJKLMNOPQRST-too-long";
  const Bytes id(kId.begin(), kId.end());
  struct Case {
    ConnectKind kind;
    size_t size;
    Bytes kind_bytes;
    std::vector<std::pair<size_t, Bytes>> fields;
  };
  const std::vector<Case> cases = {
      {ConnectKind::kDirectRequest, 68, {1, 6, 0x21}, {{52, {6, 0, 3, 3}}, {56, id}, {64, {1}}}},
      {ConnectKind::kDirectConfirm, 68, {1, 6, 0x21}, {{52, {6, 0, 3, 3}}, {56, id}, {64, {2}}}},
      {ConnectKind::kRemoteLookup, 112, {3, 2, 0x34}, {{100, id}, {108, {2}}}},
      {ConnectKind::kRemoteConnect, 44, {2, 4, 0x33}, {{36, id}}},
      {ConnectKind::kRemoteConfirm, 52, {4, 4, 0x33}, {{36, id}, {48, {6, 0, 3, 3}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    Bytes want(c.size, 0);
    const Bytes head{0x04, 0x02, 0x19, 0x02, uint8_t(c.size - 16), 0, 0, 0};
    std::copy(head.begin(), head.end(), want.begin());
    std::copy(c.kind_bytes.begin(), c.kind_bytes.end(), want.begin() + 8);
    for (const auto& [at, bytes] : c.fields) std::copy(bytes.begin(), bytes.end(), want.begin() + at);
    std::copy_n(uid.begin(), 20, want.begin() + 16);
    EXPECT_EQ(ConnectByUID(c.kind, uid, kId), want);
  }
}

TEST_F(Session16Test, LoginMessagesOfBothVariants) {
  const std::string user(300, 'u');
  const std::string password(300, 'p');
  for (int variant : {0, 1}) {
    const Bytes want = Expected(598, 0, 0,
                                {{28, {0x00, uint8_t(variant ? 0x20 : 0x00), 0x0B, 0x00}},
                                 {44, Le16(546)},
                                 {46, {uint8_t(variant == 0)}},
                                 {48, Le32(uint32_t(kNowMs))},
                                 {52, Bytes(257, 'u')},
                                 {309, Bytes(261, 'p')},
                                 {570, {4}},
                                 {574, {0xFB, 0x07, 0x1F, 0x00}},
                                 {588, {3}}});
    EXPECT_EQ(session_.ClientStart(variant, user, password), want);
  }
}

TEST_F(Session16Test, CommandFrameAndSequenceNumbers) {
  const Bytes body{'h', 'i'};
  const Bytes cmd = session_.SendIOCtrl(0x1234, body);
  EXPECT_EQ(cmd, Expected(58, 0, 0,
                          {{28, {0x00, 0x70, 0x0B, 0x00}},
                           {32, Le16(1)},
                           {44, Le16(6)},
                           {48, Le32(uint32_t(kNowMs))},
                           {52, Le32(0x1234)},
                           {56, body}}));
  session_.SessionWrite(0, cmd);
  session_.SessionWrite(0, cmd);
  const auto frame = session_.SendFrameData(Bytes{9, 9}, Bytes{1, 2, 3});
  ASSERT_TRUE(frame);
  Bytes header{9, 9};
  header.resize(32, 0);
  EXPECT_EQ(*frame, Expected(95, 0, 0,
                             {{28, {0x01, 0x03, 0x0B, 0x00}},
                              {32, Le16(0)},
                              {36, Le16(3)},
                              {42, {0x28}},
                              {44, Le16(43)},
                              {46, Le16(uint16_t(kNowMs))},
                              {48, {1}},
                              {52, {1, 2, 3, 'O', 'D', 'U', 'A', 0x20, 0, 0, 0}},
                              {63, header}}));
  session_.SessionWrite(1, *frame);
  ASSERT_EQ(out_.sent.size(), 3u);
  EXPECT_EQ(Get16(out_.sent[0], 6), 0);
  EXPECT_EQ(Get16(out_.sent[1], 6), 1);
  // Channel 1 has its own numbers and marks byte 14.
  EXPECT_EQ(Get16(out_.sent[2], 6), 0);
  EXPECT_EQ(out_.sent[2][14], 1);
  EXPECT_EQ(Get16(session_.SendIOCtrl(1, {}), 32), 2);
}

TEST_F(Session16Test, RepliesToTheCamerasControlMessages) {
  // A command from the camera: acknowledged, queued intact.
  Bytes cmd = Fill(24, 0x40);
  cmd[0] = 0;
  cmd[1] = 0x70;
  Bytes id_body{0x78, 0x56, 0x34, 0x12, 'x', 'y'};
  cmd.insert(cmd.end(), id_body.begin(), id_body.end());
  EXPECT_EQ(session_.SessionRead(0, cmd), Outcome::kHandled);
  EXPECT_EQ(out_.sent.back(),
            Expected(52, 0, 0, {{28, {0x00, 0x71, cmd[2], cmd[3]}}, {32, {cmd[4], cmd[5]}}, {48, Bytes(cmd.begin() + 20, cmd.begin() + 24)}}));
  cmd.assign(cmd.size(), 0xEE);  // the receive buffer is reused
  EXPECT_EQ(session_.SessionRead(0, Bytes{0, 0x71}), Outcome::kCommandAck);

  Bytes ctl = Fill(44, 0);
  ctl[0] = 0;
  ctl[1] = 0x12;
  EXPECT_EQ(session_.SessionRead(0, ctl), Outcome::kHandled);
  EXPECT_EQ(out_.sent.back(),
            Expected(72, 1, 0, {{28, {0x00, 0x13, 0x0B, 0x00}}, {44, {0x14}}, {52, Bytes(ctl.begin() + 24, ctl.end())}}));

  Bytes c1 = Fill(40, 0x10);
  c1[0] = 0;
  c1[1] = 0;
  EXPECT_EQ(session_.SessionRead(1, c1), Outcome::kHandled);
  ASSERT_EQ(out_.sent.size(), 4u);
  EXPECT_EQ(out_.sent[2], Expected(84, 0, 1,
                                   {{28, {0x00, 0x14, 0x0B, 0x00}},
                                    {44, {0x20}},
                                    {48, Bytes(c1.begin() + 20, c1.begin() + 24)},
                                    {52, Bytes(c1.end() - 32, c1.end())}}));
  EXPECT_EQ(out_.sent[3], Expected(64, 1, 1, {{28, {0x00, 0x12, 0x0B, 0x00}}, {44, {0x0C}}, {52, {2}}, {56, {1}}, {61, {1}}}));

  Bytes c8 = Fill(26, 0x30);  // ends inside data[20..27]: as much as it holds
  c8[0] = 0;
  c8[1] = 8;
  EXPECT_EQ(session_.SessionRead(1, c8), Outcome::kHandled);
  EXPECT_EQ(out_.sent.back(), Expected(56, 2, 1, {{28, {0x01, 0x09, 0x0B, 0x00}}, {48, Bytes(c8.begin() + 20, c8.end())}}));
  EXPECT_EQ(session_.SessionRead(1, Bytes{0, 7}), Outcome::kHandled);
  EXPECT_EQ(out_.sent.back(), Expected(56, 3, 1, {{28, {0x01, 0x0A, 0x0B, 0x00}}, {48, {1}}}));
  EXPECT_EQ(session_.SessionRead(1, Bytes{0, 0x13}), Outcome::kHandled);
  EXPECT_EQ(out_.sent.size(), 6u);

  const auto got = session_.RecvIOCtrl();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, 0x12345678u);
  EXPECT_EQ(got->body, (Bytes{'x', 'y'}));
}

TEST_F(Session16Test, ShortAndUnknownDataIsDroppedWithoutReplies) {
  const std::vector<Bytes> cases = {
      {},                             // nothing
      {0},                            // no kind
      Bytes{0, 0x70, 1, 2},           // command without its id
      Bytes{1, 4, 0, 0},              // whole frame without its fields
      [] { Bytes b(30, 0); b[0] = 1; b[1] = 4; b[14] = 7; return b; }(),  // header past the data
      Bytes{1, 3, 0},                 // part without its fields
      Bytes{2, 0},                    // unknown kind
  };
  for (const auto& d : cases) EXPECT_EQ(session_.SessionRead(0, d), Outcome::kUnknown);
  EXPECT_EQ(session_.SessionRead(1, Bytes(31, 0)), Outcome::kUnknown);  // 00 00 needs 32 bytes
  EXPECT_EQ(session_.SessionRead(1, Bytes{0, 0x55}), Outcome::kUnknown);
  EXPECT_TRUE(out_.sent.empty());
}

TEST_F(Session16Test, WholeFramesSplitHeaderAndPayload) {
  const Bytes header = Fill(32, 0x80);
  const Bytes payload = Fill(100, 1);
  EXPECT_EQ(session_.SessionRead(0, CamSimTutk::WholeFrame16(header, payload)), Outcome::kHandled);
  EXPECT_EQ(session_.SessionRead(0, CamSimTutk::WholeFrame16({}, payload)), Outcome::kHandled);
  auto f = session_.RecvFrameData();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header, header);
  EXPECT_EQ(f->payload, payload);
  f = session_.RecvFrameData();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->header.empty());
  EXPECT_EQ(f->payload, payload);
}

TEST_F(Session16Test, PartsReassembleAndARepeatedPartAbandonsTheFrame) {
  const Bytes header = Fill(32, 0x80);
  const Bytes payload = Fill(250, 1);
  const auto parts = CamSimTutk::Parts16(7, header, payload, 100);
  ASSERT_EQ(parts.size(), 3u);
  for (const auto& p : parts) EXPECT_EQ(session_.SessionRead(0, p), Outcome::kHandled);
  auto f = session_.RecvFrameData();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header, header);
  EXPECT_EQ(f->payload, payload);

  // Part 1 twice: the frame is given up; the next frame comes through.
  for (const auto& p : {parts[0], parts[1], parts[1], parts[2]}) session_.SessionRead(0, p);
  for (const auto& p : CamSimTutk::Parts16(8, header, Fill(10, 5), 100)) session_.SessionRead(0, p);
  session_.Close();
  f = session_.RecvFrameData();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, Fill(10, 5));
  EXPECT_FALSE(session_.RecvFrameData());
}

TEST_F(Session16Test, PartSizesPastLimitsOrDataDropTheFrame) {
  // A frame announced over 4 MiB is not collected.
  auto big = CamSimTutk::Parts16(1, Fill(32, 0), Fill(10, 0), 100);
  Put32(big[0], 8, 5 << 20);
  session_.SessionRead(0, big[0]);
  // A payload size past the collected bytes in the last part.
  auto parts = CamSimTutk::Parts16(2, Fill(32, 0), Fill(150, 0), 100);
  Put32(parts[1], 8, 1000);
  session_.SessionRead(0, parts[0]);
  session_.SessionRead(0, parts[1]);
  session_.Close();
  EXPECT_FALSE(session_.RecvFrameData());
}

TEST_F(Session16Test, AFullFrameQueueIsReportedAndAFullCommandQueueDrops) {
  const auto frame = CamSimTutk::WholeFrame16(Fill(32, 0), Fill(4, 0));
  for (size_t i = 0; i < Session16::kFrameQueue; ++i) ASSERT_EQ(session_.SessionRead(0, frame), Outcome::kHandled);
  EXPECT_EQ(session_.SessionRead(0, frame), Outcome::kFrameQueueFull);
  Bytes cmd(28, 0);
  cmd[1] = 0x70;
  for (size_t i = 0; i < Session16::kCommandQueue + 3; ++i) {
    cmd[24] = uint8_t(i);
    EXPECT_EQ(session_.SessionRead(0, cmd), Outcome::kHandled);
  }
  session_.Close();
  for (size_t i = 0; i < Session16::kCommandQueue; ++i) {
    auto c = session_.RecvIOCtrl();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->id, i);
  }
  EXPECT_FALSE(session_.RecvIOCtrl());
}

TEST_F(Session25Test, CommandCountersAndNoFrameMessage) {
  const Bytes body{'a'};
  EXPECT_EQ(session_.SendIOCtrl(0x01020304, body),
            Expected(61, 0, 0,
                     {{28, {0x00, 0x70, 0x0B, 0x00}},
                      {32, Le16(0)},
                      {37, {0x70}},
                      {38, Le16(0)},
                      {40, {1}},
                      {44, Le16(9)},
                      {48, Le16(0)},
                      {56, Le32(0x01020304)},
                      {60, body}}));
  const Bytes second = session_.SendIOCtrl(5, {});
  EXPECT_EQ(Get16(second, 32), 1);
  EXPECT_EQ(Get16(second, 38), 1);
  EXPECT_EQ(Get16(second, 48), 1);
  EXPECT_FALSE(session_.SendFrameData(Bytes(32, 0), Bytes{1}));

  // A control message on channel 0: the counters message, which also
  // advances the command counter.
  EXPECT_EQ(session_.SessionRead(0, Bytes{0, 0x10, 0x34, 0x12}), Outcome::kHandled);
  EXPECT_EQ(out_.sent.back(), Expected(52, 0, 0,
                                       {{28, {0x09, 0x00, 0x0B, 0x00}},
                                        {32, Le16(2)},
                                        {40, Le16(0)},
                                        {46, Le16(0)},
                                        {48, Le16(uint16_t(kNowMs))}}));
  EXPECT_EQ(session_.SessionRead(0, Bytes{0, 0x21, 0, 0}), Outcome::kHandled);
  // The camera's last control number travels in the next counters message.
  EXPECT_EQ(Get16(out_.sent.back(), 40), 0x1234);
  EXPECT_EQ(Get16(out_.sent.back(), 32), 3);
  EXPECT_EQ(Get16(out_.sent.back(), 46), 1);
  EXPECT_EQ(Get16(session_.SendIOCtrl(6, {}), 32), 4);

  EXPECT_EQ(session_.SessionRead(0, Bytes{0, 0x71, 0, 0}), Outcome::kCommandAck);
  EXPECT_EQ(session_.SessionRead(0, Bytes{0, 0x55, 0, 0}), Outcome::kUnknown);
  Bytes t10(10, 0);
  t10[0] = 10;
  t10[8] = 0xAB;
  t10[9] = 0xCD;
  EXPECT_EQ(session_.SessionRead(0, t10), Outcome::kHandled);
  EXPECT_EQ(out_.sent.back(), Expected(48, uint16_t(out_.sent.size() - 1), 0, {{28, {0x0B, 0x00, 0x0B, 0x00}}, {36, {0xAB, 0xCD}}}));
}

TEST_F(Session25Test, TypeNineAcknowledgesOnlyBelowTheCommandCounter) {
  session_.SendIOCtrl(1, {});
  session_.SendIOCtrl(2, {});  // seqSendCmd1 is now 2
  Bytes d(14, 0);
  d[0] = 9;
  Put16(d, 12, 1);
  EXPECT_EQ(session_.SessionRead(0, d), Outcome::kCommandAck);
  Put16(d, 12, 2);
  EXPECT_EQ(session_.SessionRead(0, d), Outcome::kHandled);
  EXPECT_EQ(session_.SessionRead(0, Bytes(13, 9)), Outcome::kUnknown);
}

TEST_F(Session25Test, ChannelOneMessages) {
  for (const Bytes& d : {Bytes{0, 0}, Bytes{9, 0}, Bytes{0x0A, 8}}) EXPECT_EQ(session_.SessionRead(1, d), Outcome::kHandled);
  EXPECT_TRUE(out_.sent.empty());
  EXPECT_EQ(session_.SessionRead(1, Bytes{0, 7}), Outcome::kHandled);
  Bytes a = Fill(24, 0x60);
  a[0] = 0;
  a[1] = 0x20;
  EXPECT_EQ(session_.SessionRead(1, a), Outcome::kHandled);
  EXPECT_EQ(out_.sent.back(), Expected(92, 1, 1,
                                       {{28, {0x00, 0x21, 0x0B, 0x00}},
                                        {44, {0x24}},
                                        {48, Bytes(a.begin() + 20, a.end())},
                                        {61, {1}},
                                        {63, {1}},
                                        {64, {1}},
                                        {68, {4}},
                                        {72, {0xFB, 0x07, 0x1F, 0x00}},
                                        {86, {3}},
                                        {88, {1}}}));
  EXPECT_EQ(session_.SessionRead(1, Bytes{0, 0x13}), Outcome::kUnknown);
}

TEST_F(Session25Test, ChunksPutBackInOrder) {
  const Bytes header = Fill(32, 0x80);
  const Bytes payload = Fill(100, 1);
  const auto chunks = CamSimTutk::Chunks25(0, header, payload, 40);
  ASSERT_EQ(chunks.size(), 4u);
  for (size_t i : {0, 2, 3}) EXPECT_EQ(session_.SessionRead(0, chunks[i]), Outcome::kHandled);
  EXPECT_EQ(out_.sent.size(), 0u);  // no frame yet
  EXPECT_EQ(session_.SessionRead(0, chunks[1]), Outcome::kHandled);
  auto f = session_.RecvFrameData();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->header, header);
  EXPECT_EQ(f->payload, payload);
  // The frame's completion sent the counters message with its last chunk.
  ASSERT_EQ(out_.sent.size(), 1u);
  EXPECT_EQ(Get16(out_.sent[0], 38), 3);
}

TEST_F(Session25Test, FiveChunksWaitingGiveUpTheMissingOne) {
  // Frame A: chunk 0 only (lost its end); frame B: chunks 2..6 (1 missing).
  const auto b = CamSimTutk::Chunks25(2, Fill(32, 0x80), Fill(150, 1), 40, true);
  ASSERT_EQ(b.size(), 5u);
  for (size_t i = 0; i < 4; ++i) session_.SessionRead(0, b[i]);
  EXPECT_EQ(out_.sent.size(), 0u);
  session_.SessionRead(0, b[4]);
  auto f = session_.RecvFrameData();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, Fill(150, 1));
  // Later chunks follow on from there.
  const auto c = CamSimTutk::Chunks25(7, Fill(32, 0x10), Fill(8, 9), 40);
  for (const auto& x : c) session_.SessionRead(0, x);
  f = session_.RecvFrameData();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, Fill(8, 9));
}

TEST_F(Session25Test, BadChunksAreDropped) {
  // Too short to hold the chunk fields.
  EXPECT_EQ(session_.SessionRead(0, Bytes{3, 1, 0, 0}), Outcome::kUnknown);
  // A frame shorter than its 32-byte header: chunk with 10 bytes, last.
  auto tiny = CamSimTutk::Chunks25(0, {}, {}, 64);
  tiny[0].resize(tiny[0].size() - 22);
  EXPECT_EQ(session_.SessionRead(0, tiny[0]), Outcome::kHandled);
  session_.Close();
  EXPECT_FALSE(session_.RecvFrameData());
}

TEST_F(Session25Test, AFramePastFourMebibytesIsAbandoned) {
  const size_t piece = 1100;
  const Bytes big((4 << 20) + piece, 1);
  const auto chunks = CamSimTutk::Chunks25(0, Fill(32, 0), big, piece);
  for (const auto& c : chunks) session_.SessionRead(0, c);
  const auto next = CamSimTutk::Chunks25(uint16_t(chunks.size()), Fill(32, 0), Fill(10, 3), piece);
  for (const auto& c : next) session_.SessionRead(0, c);
  session_.Close();
  const auto f = session_.RecvFrameData();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->payload, Fill(10, 3));
  EXPECT_FALSE(session_.RecvFrameData());
}

TEST(DialTest, AHostThatIsNoAddressFailsAtOnce) {
  base::FakeClock clock;
  for (const std::string host : {"camera.local", "10.0.0.1:x", "10.0.0.1:0", ""}) {
    SCOPED_TRACE(host);
    std::string err;
    try {
      Dial(host, "UID", "user", "pw", clock);
    } catch (const std::exception& e) {
      err = e.what();
    }
    EXPECT_EQ(err, "tutk: bad camera address " + host);
  }
}

TEST(DispatchTest, EchoesAndKeepAlives) {
  base::FakeClock clock;
  Recorder out;
  Session25 session(out, MakeSessionIdentifier(kId), clock);
  Bytes echo(48, 0);
  echo[8] = 0x08;
  echo[14] = 5;
  echo[40] = 0x77;
  EXPECT_EQ(HandleMsg(echo, session, out), Outcome::kHandled);
  ASSERT_EQ(out.sent.size(), 1u);
  Bytes want(48, 0);
  want[8] = 0x07;
  want[10] = 0x21;
  want[14] = 5;
  want[32] = 0x41;
  want[40] = 0x77;
  EXPECT_EQ(out.sent[0], want);
  Bytes echo47(47, 0);
  echo47[8] = 0x08;
  echo47[14] = 5;
  EXPECT_EQ(HandleMsg(echo47, session, out), Outcome::kUnknown);

  Bytes ka(24, 0);
  ka[8] = 0x28;
  EXPECT_EQ(HandleMsg(ka, session, out), Outcome::kHandled);
  ASSERT_EQ(out.sent.size(), 2u);
  EXPECT_EQ(out.sent[1][8], 0x27);
  EXPECT_EQ(out.sent[1][10], 0x21);
  Bytes ka25(25, 0);
  ka25[8] = 0x28;
  EXPECT_EQ(HandleMsg(ka25, session, out), Outcome::kUnknown);

  Bytes d(16, 0);
  d[8] = 0x18;
  EXPECT_EQ(HandleMsg(d, session, out), Outcome::kHandled);
  d[8] = 0x08;
  d[14] = 0x1C;
  EXPECT_EQ(HandleMsg(d, session, out), Outcome::kHandled);
  d[14] = 0;  // session data without its 28 bytes
  EXPECT_EQ(HandleMsg(d, session, out), Outcome::kUnknown);
  d[14] = 3;
  EXPECT_EQ(HandleMsg(d, session, out), Outcome::kUnknown);
  EXPECT_EQ(out.sent.size(), 2u);
}

TEST(DispatchTest, UnknownDatagramsAreRateLimitedDebugLines) {
  std::vector<std::string> lines;
  log::SetLevel(log::Level::kDebug);
  log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  UnknownLog unknown;
  const Bytes m(20, 0xAB);
  for (int i = 0; i < 3; ++i) unknown.Note(m, 1000);
  unknown.Note(m, 1999);
  unknown.Note(m, 2000);
  log::SetSink(nullptr);
  log::SetLevel(log::Level::kInfo);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("tutk: unknown msg"), std::string::npos);
  EXPECT_NE(lines[0].find("count=1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("count=4"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("abababab"), std::string::npos);
}

}  // namespace
}  // namespace tavrel::tutk
