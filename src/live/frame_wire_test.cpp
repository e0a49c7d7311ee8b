#include "live/frame_wire.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavrel::live {
namespace {

TEST(FrameLabelTest, SplitsAtTheLastColonAndNormalises) {
  struct Case {
    std::string label;
    bool frames, ok;
    std::string did, quality;
  } cases[] = {
      {"frames:cam1:hd", true, true, "cam1", "hd"},
      {"frames:cam1:sd", true, true, "cam1", "sd"},
      {"frames:mihome:cam1:hd", true, true, "cam1", "hd"},      // default provider dropped
      {"frames:rtsp:door.cam-1:sd", true, true, "rtsp:door.cam-1", "sd"},
      {"frames:cam1:HD", true, false, "", ""},                  // quality in capitals
      {"frames:cam1", true, false, "", ""},                     // no colon after the id
      {"frames::hd", true, false, "", ""},                      // empty id
      {"frames:" + std::string(64, 'a') + ":hd", true, true, std::string(64, 'a'), "hd"},
      {"frames:" + std::string(65, 'a') + ":hd", true, false, "", ""},  // 65-character id
      {"frames:cam/1:hd", true, false, "", ""},
      {"frames:cam1:hd:", true, false, "", ""},
      {"state", false, false, "", ""},
      {"playback:cam1", false, false, "", ""},
  };
  for (const auto& c : cases) {
    auto l = ParseFrameLabel(c.label);
    EXPECT_EQ(l.frames, c.frames) << c.label;
    EXPECT_EQ(l.ok, c.ok) << c.label;
    EXPECT_EQ(l.did, c.did) << c.label;
    EXPECT_EQ(l.quality, c.quality) << c.label;
  }
}

TEST(FrameLabelTest, ValidDidWantsTheNormalForm) {
  EXPECT_TRUE(ValidDID("cam1"));
  EXPECT_TRUE(ValidDID("rtsp:cam1"));
  EXPECT_FALSE(ValidDID("mihome:cam1"));
  EXPECT_FALSE(ValidDID(""));
  EXPECT_FALSE(ValidDID("a b"));
}

TEST(FrameWireTest, HeaderBytes) {
  uint8_t b[kFrameHeaderBytes];
  WriteFrameHeader({.flags = kFrameKeyframe | kFrameLast, .seq = 0x01020304, .index = 2, .count = 3,
                    .timestamp = 0xa0b0c0d0},
                   b);
  std::vector<uint8_t> want = {
      1,                       // format
      3,                       // keyframe | last
      0x01, 0x02, 0x03, 0x04,  // sequence number
      0x00, 0x02,              // fragment index
      0x00, 0x03,              // fragment count
      0xa0, 0xb0, 0xc0, 0xd0,  // RTP timestamp
      0x00, 0x00,              // zero
  };
  EXPECT_EQ(std::vector<uint8_t>(b, b + sizeof(b)), want);
  auto h = ParseFrameHeader(want);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->seq, 0x01020304u);
  EXPECT_EQ(h->index, 2);
  EXPECT_EQ(h->count, 3);
  EXPECT_EQ(h->timestamp, 0xa0b0c0d0u);
  want[0] = 2;
  EXPECT_FALSE(ParseFrameHeader(want));
  want[0] = 1;
  want[7] = 3;  // index past the count
  EXPECT_FALSE(ParseFrameHeader(want));
  EXPECT_FALSE(ParseFrameHeader(std::span(want).first(15)));
}

TEST(FrameWireTest, FragmentCounts) {
  EXPECT_EQ(FragmentCount(1), 1);
  EXPECT_EQ(FragmentCount(16'368), 1);
  EXPECT_EQ(FragmentCount(16'369), 2);
  EXPECT_EQ(FragmentCount(size_t{65'535} * 16'368), 65'535);
  EXPECT_FALSE(FragmentCount(size_t{65'535} * 16'368 + 1));
}

TEST(FrameWireTest, NoticesLeaveOutEmptyKeysButKeepASeqOfZero) {
  EXPECT_EQ(FrameNoticeJson({.type = "info", .codec = "H264", .did = "cam1", .quality = "hd"}),
            R"({"type":"info","codec":"H264","did":"cam1","quality":"hd"})");
  EXPECT_EQ(FrameNoticeJson({.type = "clock", .seq = 0, .wall_ms = 1700000000000}),
            R"({"type":"clock","seq":0,"wall_ms":1700000000000})");
  EXPECT_EQ(FrameNoticeJson({.type = "error", .code = "busy", .message = "x"}),
            R"({"type":"error","code":"busy","message":"x"})");
}

}  // namespace
}  // namespace tavrel::live
