#include "webrtc/rtp_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "webrtc/rtcp_compound.h"
#include "webrtc/rtcp_packet.h"
#include "webrtc/rtp_time.h"

namespace tavrel::webrtc {
namespace {

using Bytes = std::vector<uint8_t>;

struct Recorder : RtpOutput {
  std::vector<Bytes> rtp, rtcp;
  std::vector<size_t> runs;  // the size of every run handed over together
  size_t SendRtpRun(std::span<const RtpParts> packets) override {
    runs.push_back(packets.size());
    return RtpOutput::SendRtpRun(packets);
  }
  bool SendRtp(std::span<const uint8_t> p) override {
    rtp.emplace_back(p.begin(), p.end());
    return true;
  }
  bool SendRtcp(std::span<const uint8_t> p) override {
    rtcp.emplace_back(p.begin(), p.end());
    return true;
  }
};

class RtpSessionTest : public ::testing::Test {
 protected:
  RtpSessionTest() : session_({.local_ssrc = 99, .cname = "hub", .clock_rates = {{111, 48000}}}, out_, clock_,
                              [this](const RtpView& v) { received_.push_back(v.sequence); }) {}

  Bytes Incoming(uint16_t seq, uint32_t ts, uint32_t ssrc = 0x5000) {
    RtpHeader h{.payload_type = 111, .sequence = seq, .timestamp = ts, .ssrc = ssrc};
    Bytes b(RtpHeaderSize(h) + 3);
    WriteRtp(h, Bytes{0x78, 1, 2}, b);
    return b;
  }

  base::FakeClock clock_;
  Recorder out_;
  std::vector<uint16_t> received_;
  RtpSession session_;
};

TEST_F(RtpSessionTest, AnswersNacksFromTheHistoryUnchanged) {
  auto sender = session_.AddSender({.ssrc = 0x1234, .payload_type = 96, .abs_send_time_id = 2, .first_sequence = 65534,
                                    .history_packets = 4},
                                   nullptr);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(sender->SendPayload(Bytes(100, static_cast<uint8_t>(i)), 3000, i == 5));
  ASSERT_EQ(out_.rtp.size(), 6u);
  auto first = ParseRtp(out_.rtp[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 65534);
  EXPECT_TRUE(first->Extension(2));
  EXPECT_EQ(ParseRtp(out_.rtp[5])->sequence, 3);

  // 65534 and 65535 fell out of a history of four; 0..3 are kept. The
  // clock moves on first, so a restamped retransmission would differ.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Bytes nack;
  AppendNack(nack, Nack{1, 0x1234, {65535, 1, 3}});
  ASSERT_TRUE(session_.HandleRtcp(nack));
  ASSERT_EQ(out_.rtp.size(), 8u);
  auto again = ParseRtp(out_.rtp[6]);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sequence, 1);
  EXPECT_EQ(Bytes(again->payload.begin(), again->payload.end()), Bytes(100, 3));
  // Byte for byte, abs-send-time too: SRTP protects it under the same
  // index, which AES-GCM allows only for the same bytes.
  EXPECT_EQ(out_.rtp[6], out_.rtp[3]);
  EXPECT_EQ(out_.rtp[7], out_.rtp[5]);
  EXPECT_EQ(sender->stats().retransmitted, 2u);

  // A NACK for a stream we do not send is ignored.
  Bytes other;
  AppendNack(other, Nack{1, 0x9999, {1}});
  EXPECT_TRUE(session_.HandleRtcp(other));
  EXPECT_EQ(out_.rtp.size(), 8u);
}

TEST_F(RtpSessionTest, AFramesPayloadsLeaveInRunsNumberedInOrder) {
  auto sender = session_.AddSender({.ssrc = 0x1234, .payload_type = 96, .first_sequence = 65530}, nullptr);
  std::vector<Bytes> payloads;
  for (int i = 0; i < 40; ++i) payloads.push_back(Bytes(i == 20 ? kMaxRtpPacket : 100, static_cast<uint8_t>(i)));
  auto owner = std::make_shared<int>();
  // Payload 20 is too large: refused alone, and it takes no number.
  EXPECT_FALSE(sender->SendPayloads(payloads, 3000, owner));
  EXPECT_EQ(out_.runs, (std::vector<size_t>{16, 15, 8}));
  ASSERT_EQ(out_.rtp.size(), 39u);
  for (size_t k = 0; k < out_.rtp.size(); ++k) {
    SCOPED_TRACE(k);
    auto p = ParseRtp(out_.rtp[k]);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->sequence, uint16_t(65530 + k));
    EXPECT_EQ(p->marker, k + 1 == out_.rtp.size());
    EXPECT_EQ(p->payload[0], k < 20 ? k : k + 1);
  }
  // The history kept every run: a NACK across them is answered unchanged.
  Bytes nack;
  AppendNack(nack, Nack{1, 0x1234, {65535, uint16_t(65530 + 30)}});
  ASSERT_TRUE(session_.HandleRtcp(nack));
  ASSERT_EQ(out_.rtp.size(), 41u);
  EXPECT_EQ(out_.rtp[39], out_.rtp[5]);
  EXPECT_EQ(out_.rtp[40], out_.rtp[30]);
}

TEST_F(RtpSessionTest, HandsKeyframeRequestsRembAndReportsToTheSender) {
  std::vector<SenderFeedback> seen;
  session_.AddSender({.ssrc = 7, .payload_type = 96}, [&](const SenderFeedback& fb) { seen.push_back(fb); });
  Bytes c;
  AppendPli(c, Pli{1, 7});
  AppendPli(c, Pli{1, 8});  // someone else's stream
  AppendFir(c, Fir{1, {{7, 1}}});
  AppendRemb(c, Remb{1, 800'000, {7, 8}});
  int64_t now = clock_.NowMs();
  uint32_t lsr = CompactNtp(NtpFromUnixMs(now - 300));
  AppendReceiverReport(c, ReceiverReport{1, {ReportBlock{7, 25, 3, 100, 5, lsr, 0x8000}}});  // held 0.5 s
  clock_.Set(now + 500);  // 300 ms before the SR, 500 ms of hold... rtt = 800 - 500
  ASSERT_TRUE(session_.HandleRtcp(c));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].kind, SenderFeedback::Kind::kReport);
  EXPECT_NEAR(static_cast<double>(seen[0].rtt_ms), 300, 2);
  EXPECT_EQ(seen[0].report.fraction_lost, 25);
  EXPECT_EQ(seen[1].kind, SenderFeedback::Kind::kPli);
  EXPECT_EQ(seen[2].kind, SenderFeedback::Kind::kFir);
  EXPECT_EQ(seen[3].kind, SenderFeedback::Kind::kRemb);
  EXPECT_EQ(seen[3].remb_bps, 800'000u);
  EXPECT_FALSE(session_.HandleRtcp(Bytes{0x80, 201, 0, 9}));
}

TEST_F(RtpSessionTest, ReportsLossJitterAndEchoesTheSendersReport) {
  // Packets 10..19 with 12 and 13 missing; 48 kHz, 20 ms apart, on time.
  for (uint16_t s = 10; s < 20; ++s) {
    if (s != 12 && s != 13) {
      ASSERT_TRUE(session_.HandleRtp(Incoming(s, s * 960u)));
    }
    clock_.Advance(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(received_.size(), 8u);
  Bytes sr;
  AppendSenderReport(sr, SenderReport{0x5000, NtpFromUnixMs(clock_.NowMs() - 1000), 0, 0, 0, {}});
  ASSERT_TRUE(session_.HandleRtcp(sr));
  clock_.Advance(std::chrono::milliseconds(250));

  Bytes reports = session_.BuildReports();
  auto c = ParseRtcpCompound(reports);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->receiver_reports.size(), 1u);  // nothing sent: RR from the local SSRC
  EXPECT_EQ(c->receiver_reports[0].ssrc, 99u);
  const ReportBlock& b = c->receiver_reports[0].blocks.at(0);
  EXPECT_EQ(b.ssrc, 0x5000u);
  EXPECT_EQ(b.cumulative_lost, 2);
  EXPECT_EQ(b.fraction_lost, 2 * 256 / 10);
  EXPECT_EQ(b.highest_sequence, 19u);
  EXPECT_EQ(b.jitter, 0u);
  EXPECT_EQ(b.last_sr, CompactNtp(NtpFromUnixMs(clock_.NowMs() - 1250)));
  EXPECT_EQ(b.delay_since_last_sr, 250u * 65536 / 1000);

  // The next interval has no new loss.
  ASSERT_TRUE(session_.HandleRtp(Incoming(20, 20 * 960u)));
  auto next = ParseRtcpCompound(session_.BuildReports());
  EXPECT_EQ(next->receiver_reports[0].blocks[0].fraction_lost, 0);
  EXPECT_FALSE(session_.HandleRtp(Bytes{1, 2, 3}));
}

TEST_F(RtpSessionTest, SenderReportsCountWhatWasSent) {
  auto sender = session_.AddSender({.ssrc = 7, .payload_type = 96, .clock_rate = 90000}, nullptr);
  sender->SendPayload(Bytes(500, 1), 9000, true);
  sender->SendPayload(Bytes(300, 1), 9000, true);
  clock_.Advance(std::chrono::milliseconds(100));
  session_.HandleRtp(Incoming(1, 0));
  ASSERT_TRUE(session_.SendReports());
  auto c = ParseRtcpCompound(out_.rtcp.at(0));
  ASSERT_TRUE(c);
  ASSERT_EQ(c->sender_reports.size(), 1u);
  const SenderReport& sr = c->sender_reports[0];
  EXPECT_EQ(sr.ssrc, 7u);
  EXPECT_EQ(sr.packet_count, 2u);
  EXPECT_EQ(sr.octet_count, 800u);
  EXPECT_EQ(sr.rtp_timestamp, 9000u + 9000u);  // 100 ms at 90 kHz later
  EXPECT_EQ(sr.ntp_time, NtpFromUnixMs(clock_.NowMs()));
  EXPECT_EQ(sr.blocks.size(), 1u);
}

TEST_F(RtpSessionTest, SendPacketTakesTheStreamsOwnNumbering) {
  auto sender = session_.AddSender({.ssrc = 7, .payload_type = 100, .first_sequence = 500}, nullptr);
  Bytes camera = Incoming(40000, 1234, 0xCAFE);
  auto view = ParseRtp(camera);
  ASSERT_TRUE(sender->SendPacket(*view));
  auto sent = ParseRtp(out_.rtp.at(0));
  EXPECT_EQ(sent->ssrc, 7u);
  EXPECT_EQ(sent->payload_type, 100);
  EXPECT_EQ(sent->sequence, 500);
  EXPECT_EQ(sent->timestamp, 1234u);
  EXPECT_FALSE(sender->SendPayload(Bytes(kMaxRtpPacket, 0), 0, false));
}

}  // namespace
}  // namespace tavrel::webrtc
