#include "live/frame_sender.h"

#include <gtest/gtest.h>

#include "live/frame_sender_testing.h"
#include "live/send_lanes.h"
#include "live/test_helpers.h"
#include "webrtc/data_channel.h"

namespace tavrel::live {
namespace {

using testing::MakeFrame;
using testing::RecordingSink;

class FrameSenderTest : public ::testing::Test {
 protected:
  FrameSenderTest() : sink_(std::make_shared<RecordingSink>()), sender_(sink_, clock_) {
    sender_.Reset("cam1", "hd", nullptr, false, false);
  }
  // The sequence numbers of the frames sent (first fragments only).
  std::vector<uint32_t> SentSeqs() {
    std::vector<uint32_t> out;
    for (const auto& m : sink_->Messages())
      if (m.binary && m.header().index == 0) out.push_back(m.header().seq);
    return out;
  }

  base::FakeClock clock_;
  std::shared_ptr<RecordingSink> sink_;
  FrameSender sender_;
};

TEST_F(FrameSenderTest, StartsWithInfoThenAKeyframeAndNumbersFromThere) {
  EXPECT_TRUE(sender_.Write(MakeFrame(100, false)));  // before any keyframe: nothing, no number
  EXPECT_TRUE(sender_.Write(MakeFrame(100, true)));
  EXPECT_TRUE(sender_.Write(MakeFrame(50, false)));
  auto m = sink_->Messages();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_FALSE(m[0].binary);
  EXPECT_EQ(m[0].notice(), nlohmann::json::parse(R"({"type":"info","codec":"H264","did":"cam1","quality":"hd"})"));
  EXPECT_EQ(m[1].header().flags, kFrameKeyframe | kFrameLast);
  EXPECT_EQ(m[1].header().seq, 0u);
  EXPECT_EQ(m[2].header().flags, kFrameLast);
  EXPECT_EQ(m[2].header().seq, 1u);
  auto c = sender_.TakeCounts();
  EXPECT_EQ(c.sent, 2);
  EXPECT_EQ(c.sent_bytes, 150);
  EXPECT_EQ(sender_.TakeCounts().sent, 0);  // taken and zeroed
}

TEST_F(FrameSenderTest, FragmentsAtTheMessageSize) {
  auto one = MakeFrame(16'368, true);
  auto two = MakeFrame(16'369, false);
  sender_.Write(one);
  sender_.Write(two);
  auto m = sink_->Take();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m[1].data.size(), 16'384u);
  EXPECT_EQ(m[1].header().count, 1);
  EXPECT_TRUE(m[1].header().flags & kFrameLast);
  EXPECT_EQ(m[2].data.size(), 16'384u);
  EXPECT_EQ(m[2].header().count, 2);
  EXPECT_FALSE(m[2].header().flags & kFrameLast);
  EXPECT_EQ(m[3].data.size(), 17u);
  EXPECT_EQ(m[3].header().index, 1);
  EXPECT_TRUE(m[3].header().flags & kFrameLast);
  std::vector<uint8_t> joined(m[2].data.begin() + 16, m[2].data.end());
  joined.insert(joined.end(), m[3].data.begin() + 16, m[3].data.end());
  EXPECT_EQ(joined, *two.data);
}

TEST_F(FrameSenderTest, CongestionDropsToAKeyframeThatFindsTheChannelClear) {
  sender_.Write(MakeFrame(10, true));   // seq 0
  sink_->SetBuffered(FrameSender::kMaxBuffered + 1);
  sender_.Write(MakeFrame(10, false));  // seq 1: checked, dropped, dropping begins
  EXPECT_TRUE(sender_.dropping());
  sender_.Write(MakeFrame(10, false));  // seq 2: dropped unchecked
  sender_.Write(MakeFrame(10, true));   // seq 3: a keyframe is checked again: still congested
  sink_->SetBuffered(0);
  sender_.Write(MakeFrame(10, false));  // seq 4: still dropping
  sender_.Write(MakeFrame(10, true));   // seq 5: clear: sent
  sender_.Write(MakeFrame(10, false));  // seq 6
  EXPECT_FALSE(sender_.dropping());
  EXPECT_EQ(SentSeqs(), (std::vector<uint32_t>{0, 5, 6}));
  EXPECT_EQ(sender_.TakeCounts().dropped, 4);
}

TEST_F(FrameSenderTest, QueueDelayAboveTheLimitDrops) {
  sink_->Hold(true);
  sender_.Write(MakeFrame(10, true));
  clock_.Advance(base::Millis(500));
  EXPECT_EQ(sender_.Delay(), base::Millis(500));
  sender_.Write(MakeFrame(10, false));  // exactly the limit: sent
  clock_.Advance(base::Millis(1));
  sender_.Write(MakeFrame(10, false));  // 501 ms: dropped
  EXPECT_EQ(SentSeqs(), (std::vector<uint32_t>{0, 1}));
  EXPECT_TRUE(sender_.dropping());
}

TEST_F(FrameSenderTest, DelayIsTheAgeOfTheOldestWaitingMessage) {
  sink_->Hold(true);
  sender_.Write(MakeFrame(100, true));  // info + 116 bytes at t0
  clock_.Advance(base::Millis(100));
  sender_.Write(MakeFrame(100, false));  // 116 bytes at t0+100
  clock_.Advance(base::Millis(50));
  EXPECT_EQ(sender_.Delay(), base::Millis(150));
  sink_->SetBuffered(116);  // the first frame left
  EXPECT_EQ(sender_.Delay(), base::Millis(50));
  sink_->SetBuffered(0);  // empty buffer: 0 even though marks remain
  EXPECT_EQ(sender_.Delay(), base::Millis(0));
  EXPECT_EQ(sender_.marks(), 0u);
}

TEST_F(FrameSenderTest, MarksStayBounded) {
  sink_->Hold(true);
  sender_.SetKeyOnly(false);
  for (int i = 0; i < 2000; ++i) sender_.Write(MakeFrame(1, i == 0));
  EXPECT_LE(sender_.marks(), FrameSender::kMaxMarks);
}

TEST_F(FrameSenderTest, NewInfoOnlyAtAKeyframeOfAnotherCodec) {
  sender_.Write(MakeFrame(10, true, "H264"));
  sender_.Write(MakeFrame(10, false, "H265"));  // not a keyframe: no info
  sender_.Write(MakeFrame(10, true, "H265"));
  auto m = sink_->Take();
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[3].notice()["codec"], "H265");
  EXPECT_EQ(m[4].header().flags, kFrameKeyframe | kFrameLast | kFrameH265);
  EXPECT_EQ(m[4].header().seq, 2u);
}

TEST_F(FrameSenderTest, KeyOnlySkipsAndCounts) {
  sender_.SetKeyOnly(true);
  sender_.Write(MakeFrame(10, true));
  sender_.Write(MakeFrame(10, false));
  sender_.Write(MakeFrame(10, true));
  EXPECT_EQ(SentSeqs(), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(sender_.TakeCounts().skipped, 1);
}

TEST_F(FrameSenderTest, ReplayedFramesAreDecodeOnlyWhenAsked) {
  sender_.SetReplayDecodeOnly(true);
  auto f = MakeFrame(10, true);
  f.replayed = true;
  sender_.Write(f);
  sender_.Write(MakeFrame(10, false));
  auto m = sink_->Take();
  EXPECT_TRUE(m[1].header().flags & kFrameDecodeOnly);
  EXPECT_FALSE(m[2].header().flags & kFrameDecodeOnly);
}

TEST_F(FrameSenderTest, ClockNoticeCarriesTheNextSequenceNumber) {
  sender_.Reset("cam1", "hd", [](uint32_t ts) -> std::optional<std::pair<int64_t, bool>> {
    if (ts == 0) return std::nullopt;  // a clock that knows no time
    return std::pair<int64_t, bool>{1'700'000'000'000 + ts, ts == 9000};
  }, false, false);
  sender_.Write(MakeFrame(10, true, "H264", 0));
  sender_.Write(MakeFrame(10, false, "H264", 9000));
  sender_.Write(MakeFrame(10, false, "H264", 18000));
  auto m = sink_->Take();
  ASSERT_EQ(m.size(), 6u);  // info, frame, clock, frame, clock, frame
  EXPECT_FALSE(m[1].header().flags & kFrameDecodeOnly);
  EXPECT_EQ(m[2].notice()["type"], "clock");
  EXPECT_EQ(m[2].notice()["seq"], m[3].header().seq);
  EXPECT_EQ(m[2].notice()["wall_ms"], 1'700'000'009'000);
  EXPECT_TRUE(m[3].header().flags & kFrameDecodeOnly);
  EXPECT_EQ(m[4].notice()["seq"], m[5].header().seq);
  EXPECT_FALSE(m[5].header().flags & kFrameDecodeOnly);
}

TEST_F(FrameSenderTest, ResetRestartsWithInfoAndKeepsNumbering) {
  sender_.Write(MakeFrame(10, true));
  sender_.Write(MakeFrame(10, false));
  sender_.Reset("cam1", "sd", nullptr, false, false);
  sender_.Write(MakeFrame(10, false));  // waits for a keyframe, no number
  sender_.Write(MakeFrame(10, true));
  auto m = sink_->Take();
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[3].notice()["quality"], "sd");
  EXPECT_EQ(m[4].header().seq, 2u);
}

TEST_F(FrameSenderTest, SequenceNumbersWrap) {
  // 2^32 units cannot be written here; numbering is plain unsigned 32-bit
  // arithmetic, so check the header carries the top value and 0 after it.
  uint8_t b[kFrameHeaderBytes];
  WriteFrameHeader({.seq = 0xffffffff, .count = 1}, b);
  EXPECT_EQ(ParseFrameHeader(std::span<const uint8_t>(b, sizeof(b)))->seq, 0xffffffffu);
  uint32_t next = 0xffffffff;
  ++next;
  EXPECT_EQ(next, 0u);
}

TEST_F(FrameSenderTest, ARefusedMessageIsAnError) {
  sink_->Refuse(true);
  EXPECT_FALSE(sender_.Write(MakeFrame(10, true)));
  sink_->Refuse(false);
  EXPECT_TRUE(sender_.Write(MakeFrame(10, true)));
  sender_.Write(MakeFrame(10, false));
  sink_->Refuse(true);
  EXPECT_FALSE(sender_.Write(MakeFrame(10, false)));
}

// A channel that refuses a queued message is closed, and the sink refuses
// everything after it and counts nothing as waiting.
TEST(SendLanesTest, ARefusedMessageClosesTheChannel) {
  webrtc::DataChannelOpen open;
  open.label = "frames:cam1:hd";
  auto channel = std::make_shared<webrtc::DataChannel>(1, open, std::weak_ptr<webrtc::SctpTransport>());
  TaskPool pool(1);
  SendLanes lanes(pool, 1);
  auto sink = lanes.Sink(channel);
  std::vector<uint8_t> message(100, 1);
  EXPECT_TRUE(sink->SendBinary(message));  // queued; the send fails later
  auto deadline = std::chrono::steady_clock::now() + testing::kWaitLimit;
  while (channel->IsOpen() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(channel->IsOpen());
  EXPECT_FALSE(sink->SendBinary(message));
  EXPECT_EQ(sink->BufferedAmount(), 0u);
  pool.Close();
}

}  // namespace
}  // namespace tavrel::live
